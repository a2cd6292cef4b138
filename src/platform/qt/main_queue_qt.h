#pragma once
#include <memory>

#include "base/main_queue.h"

namespace ovrin::platform {

// The main queue on Qt's GUI thread: jobs are queued onto the QCoreApplication's event loop and
// run there in posting order. Create the application first; jobs posted while none exists, or
// still queued when it is destroyed, are dropped.
std::shared_ptr<MainQueue> qtMainQueue();

}  // namespace ovrin::platform

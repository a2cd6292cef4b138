/*
 * Hands jobs from any thread to the application object's event loop, looking the application up
 * afresh on each call.
 */
#include "platform/qt/main_queue_qt.h"

#include <QCoreApplication>
#include <QThread>

namespace ovrin::platform {

namespace {

class QtMainQueue : public MainQueue {
  public:
    void post(std::function<void()> job) override {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) return;
        // Queued even when posted from the main thread, so a job never runs inside `post`.
        QMetaObject::invokeMethod(app, std::move(job), Qt::QueuedConnection);
    }
    bool isMainThread() const override {
        QCoreApplication* app = QCoreApplication::instance();
        return app && QThread::currentThread() == app->thread();
    }
};

}  // namespace

std::shared_ptr<MainQueue> qtMainQueue() {
    return std::make_shared<QtMainQueue>();
}

}  // namespace ovrin::platform

#include "support/qt/pump.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

namespace ovrin::test {

bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    QElapsedTimer t;
    t.start();
    // Between rounds the thread sleeps until an event comes, or this tick for a condition no
    // event announces (a log file that grows). A waiter that spins takes a whole core, and once
    // a viewer window has raised the GUI thread's priority it takes it from the X server, the
    // window manager and the host the test is waiting on.
    QTimer tick;
    tick.start(5);
    while (!pred()) {
        if (t.elapsed() > timeout.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void pumpFor(std::chrono::milliseconds d) {
    pumpUntil([] { return false; }, d);
}

}  // namespace ovrin::test

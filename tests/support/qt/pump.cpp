#include "support/qt/pump.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace ovrin::test {

bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > timeout.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

void pumpFor(std::chrono::milliseconds d) {
    pumpUntil([] { return false; }, d);
}

}  // namespace ovrin::test

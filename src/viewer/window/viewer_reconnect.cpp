// ViewerController: reconnecting with new stream parameters while the window stays open, and
// rolling back to the last parameters that worked. The handshakes block, so they run on threads
// of their own; each result hops back to the main queue, where only the newest request (by
// generation) may touch the window.
#include <QGuiApplication>
#include <algorithm>
#include <cmath>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "base/main_queue.h"
#include "base/thread_name.h"
#include "platform/clipboard_sync.h"
#include "viewer/window/toast_view.h"
#include "viewer/window/viewer_controller.h"
#include "viewer/window/viewer_geometry.h"
#include "wire/control.h"

namespace ovrin::viewer {
namespace {

using ConnectFn =
    std::function<std::shared_ptr<ViewerSession>(const ViewerParams&, const ConnectOptions&)>;

// Runs one handshake on a thread of its own and hands the session, or the error text, to `done`
// on that thread.
void connectInBackground(ConnectFn connect, ViewerParams params,
                         std::shared_ptr<ConnectCancel> cancel,
                         std::function<void(std::shared_ptr<ViewerSession>, std::string)> done) {
    std::thread([connect = std::move(connect), params = std::move(params),
                 cancel = std::move(cancel), done = std::move(done)] {
        setThreadName("ovrin.viewer.reconnect");
        std::shared_ptr<ViewerSession> session;
        std::string error;
        ConnectOptions options;
        options.cancel = cancel;
        try {
            session = connect ? connect(params, options) : ViewerSession::connect(params, options);
        } catch (const ViewerError& e) {
            error = e.description();
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (!session && error.empty()) error = "连接失败";
        done(std::move(session), std::move(error));
    }).detach();
}

// The picture stands still from the old session's close until a session is adopted or the
// window closes: the toast says so all that time. A message of a process still running (the
// owner's "正在应用新设置…") is kept, anything else gives way to the window's own.
void showReconnecting(ToastView& toast) {
    const bool running = toast.isVisible() && toast.message().endsWith(QChar(0x2026));
    toast.show(running ? toast.message() : QStringLiteral("正在重新连接…"), 0, true);
    toast.hold(true);
}

}  // namespace

void ViewerController::reconnect(const ViewerParams& params) {
    if (closed_) return;
    const uint64_t gen = ++reconnectGen_;
    ViewerParams rollback = lastGoodParams_;
    ViewerParams attempt = params;
    // The new stream is asked for at the size the window shows it, unless the view is too small
    // to mean anything.
    const QSize px = viewportPixels(QSizeF(view_->size()), view_->devicePixelRatioF());
    if (px.width() >= 64 && px.height() >= 64) {
        attempt.viewport = std::make_pair<int64_t, int64_t>(px.width(), px.height());
        rollback.viewport = attempt.viewport;
    }
    // The host serves one viewer: the old connection goes before the new one is tried. An older
    // request still connecting is stale: its handshake ends now.
    if (reconnectCancel_) reconnectCancel_->cancel();
    reconnectCancel_ = std::make_shared<ConnectCancel>();
    tearDownSession();
    showReconnecting(*toast_);
    attemptReconnect(gen, std::move(attempt), std::move(rollback), params);
}

void ViewerController::attemptReconnect(uint64_t gen, ViewerParams attempt, ViewerParams rollback,
                                        ViewerParams params) {
    std::weak_ptr<ViewerController> weak = shared_from_this();
    connectInBackground(
        parts_.connect, std::move(attempt), reconnectCancel_,
        [weak, gen, rollback = std::move(rollback), params = std::move(params),
         cancel = reconnectCancel_](std::shared_ptr<ViewerSession> session, std::string error) {
            if (!session && !cancel->cancelled())
                log("viewer: reconnect failed: " + error + ", rolling back");
            postMain([weak, gen, rollback, params, session, error] {
                auto self = weak.lock();
                const bool current = self && self->currentReconnect(gen);
                if (!session) {
                    if (current) self->attemptRollback(gen, rollback, error);
                    return;
                }
                if (!current) {
                    session->close();
                    return;
                }
                self->lastGoodParams_ = params;
                self->toast_->hold(false);
                self->adoptSession(session);
                if (self->onReconnected) self->onReconnected(session->info());
            });
        });
}

void ViewerController::attemptRollback(uint64_t gen, ViewerParams rollback, std::string error) {
    std::weak_ptr<ViewerController> weak = shared_from_this();
    connectInBackground(parts_.connect, std::move(rollback), reconnectCancel_,
                        [weak, gen, error = std::move(error), cancel = reconnectCancel_](
                            std::shared_ptr<ViewerSession> session, std::string rollbackError) {
                            if (!session && !cancel->cancelled())
                                log("viewer: rollback reconnect also failed: " + rollbackError);
                            postMain([weak, gen, session, error] {
                                auto self = weak.lock();
                                const bool current = self && self->currentReconnect(gen);
                                if (!current) {
                                    if (session) session->close();
                                    return;
                                }
                                self->toast_->hold(false);
                                if (session) {
                                    // The parameters that worked before still stand.
                                    self->adoptSession(session);
                                    if (self->onReconnectFailed)
                                        self->onReconnectFailed(error, true);
                                    return;
                                }
                                if (self->onReconnectFailed) self->onReconnectFailed(error, false);
                                self->closeWithReason("新设置无法生效且恢复连接失败：" + error);
                            });
                        });
}

void ViewerController::tearDownSession() {
    // Nothing more of it reaches the window, its own closing event included.
    session_->setOnFrame({});
    session_->setOnAudio({});
    session_->setOnEvent({});
    // Queued on the old connection; the host releases everything anyway when it ends.
    releasePressedKeys();
    dropAudio();
    if (clipboard_) {
        clipboard_->stop();
        clipboard_.reset();
    }
    session_->close();
}

void ViewerController::adoptSession(const std::shared_ptr<ViewerSession>& session) {
    session_ = session;
    const ViewerInfo& info = session->info();
    std::weak_ptr<ViewerSession> weakSession = session;
    // On the renderer's queue: frames of the old session still queued are handled first.
    renderer_->reset(info.hevc, [weakSession] {
        if (auto s = weakSession.lock()) s->requestKeyframe();
    });
    const QSizeF stream(std::max<int64_t>(info.width, 16), std::max<int64_t>(info.height, 9));
    const QSizeF before = view_->streamSize();
    // The old session's last picture would be stretched to the new shape: black until the new
    // stream's first picture instead.
    if (stream != before) sink_->clear();
    view_->setStreamSize(stream);
    // Only a new shape moves the window: a new size of the same shape is shown in the window as
    // it is (the host's sizes differ from the exact shape by rounding to even numbers). In full
    // screen the window takes it when it leaves (backFromFullScreen).
    if (!isFullscreen_ && !sameShape(stream, before)) fitToNewStreamShape(stream);
    window_->setWindowTitle(QString::fromStdString(info.hostName));
    cursors_.clear();
    lastViewport_ = QSize(0, 0);
    restartStats();
    // Another host may be another kind of machine: the swap stays only towards a Mac.
    keys_.setMacHost(info.hostOS == wire::HostOS::macOS);
    wireSession(session);
    session->start();
    scheduleViewportUpdate(50);
    if (!visible_) {
        const uint8_t hidden = 0;
        session->sendTcp(static_cast<uint8_t>(wire::ControlMessageType::WindowVisibility),
                         ByteSpan(&hidden, 1));
    }
    lockMouse();  // only in game mode, with the window active and no menu open
    const char* os = info.hostOS == 1 ? "Windows" : info.hostOS == 2 ? "Linux" : "Mac";
    log("viewer: reconnected to " + info.hostName + " (" + os + ") " + std::to_string(info.width) +
        "x" + std::to_string(info.height) + " @ " + std::to_string(info.fps) + " fps, " +
        std::to_string(info.kbps / 1000) + " Mbit/s, " + (info.hevc ? "HEVC" : "H.264"));
}

}  // namespace ovrin::viewer

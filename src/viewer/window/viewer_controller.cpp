#include "viewer/window/viewer_controller.h"

#include <QtGui/qguiapplication_platform.h>

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QSocketNotifier>
#include <QWheelEvent>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "base/main_queue.h"
#include "base/thread_name.h"
#include "base/thread_priority.h"
#include "platform/clipboard_sync.h"
#include "platform/key_repeat.h"
#include "platform/raw_motion.h"
#include "platform/window_hints.h"
#include "viewer/window/edge_chrome_view.h"
#include "viewer/window/key_map.h"
#include "viewer/window/toast_view.h"
#include "viewer/window/viewer_geometry.h"
#include "viewer/window/viewer_toolbar.h"
#include "wire/control.h"

namespace ovrin::viewer {

using wire::ControlMessageType;

// --- ViewerWindow ------------------------------------------------------------------------------

bool ViewerWindow::event(QEvent* e) {
    const bool done = QMainWindow::event(e);
    // Qt writes the window's size hints afresh, without the aspect ratio, when its least size
    // changes (a layout pass: new toolbar items, a new least size of the view), when it moves and
    // when it is shown; none of these need bring a resize.
    const QEvent::Type t = e->type();
    if (controller_ && (t == QEvent::LayoutRequest || t == QEvent::Move || t == QEvent::Show))
        controller_->sizeHintsRewritten();
    if (controller_ && t == QEvent::Move) controller_->windowDidMove();
    return done;
}

void ViewerWindow::closeEvent(QCloseEvent* e) {
    if (controller_) controller_->windowWillClose();
    e->accept();
}

void ViewerWindow::changeEvent(QEvent* e) {
    QMainWindow::changeEvent(e);
    if (!controller_) return;
    if (e->type() == QEvent::WindowStateChange)
        controller_->windowStateChanged(static_cast<QWindowStateChangeEvent*>(e)->oldState());
    if (e->type() == QEvent::ActivationChange) controller_->windowActivationChanged();
}

void ViewerWindow::resizeEvent(QResizeEvent* e) {
    QMainWindow::resizeEvent(e);
    if (controller_) controller_->windowDidResize(e->oldSize());
}

// --- creation ----------------------------------------------------------------------------------

std::shared_ptr<ViewerController> ViewerController::create(std::shared_ptr<ViewerSession> session,
                                                           const Options& options, Parts parts) {
    auto c = std::make_shared<ViewerController>(Private{}, std::move(session), options,
                                                std::move(parts));
    c->init();
    return c;
}

ViewerController::ViewerController(Private, std::shared_ptr<ViewerSession> session,
                                   const Options& options, Parts parts)
    : session_(std::move(session)),
      lastGoodParams_(session_->params()),
      parts_(std::move(parts)),
      keys_({.key = [this](uint16_t sc, bool down,
                           bool repeat) { session_->sendKey(sc, down, repeat); },
             .releaseAll =
                 [this] {
                     session_->sendTcp(static_cast<uint8_t>(ControlMessageType::ReleaseAll), {});
                 },
             .hotkey =
                 [this](Hotkey h) {
                     if (auto id = hotkeyCommand(h))
                         performCommand(*id);
                     else
                         openMainMenu();
                 }},
            // The Control/Windows-key swap only means something towards a Mac host.
            session_->info().hostOS == wire::HostOS::macOS, options.swapCmdCtrl),
      pointer_({.absolute = [this](uint16_t x, uint16_t y) { session_->sendMouseAbsolute(x, y); },
                .relative = [this](int16_t dx, int16_t dy) { session_->sendMouseRelative(dx, dy); },
                .button =
                    [this](uint8_t b, bool down, uint16_t x, uint16_t y, bool noPosition) {
                        session_->sendMouseButton(b, down, x, y, noPosition);
                    },
                .scroll = [this](int16_t dx, int16_t dy) { session_->sendScroll(dx, dy); }}) {
    startFullscreen_ = options.startFullscreen;
    showToolbar = options.showToolbar;
    edgePos = std::clamp(options.edgePos, 0.0, 1.0);
    showStats = options.showStats;
}

void ViewerController::init() {
    const ViewerInfo& info = session_->info();
    sink_ = parts_.sink ? parts_.sink : std::make_shared<RasterFrameSink>();
    std::weak_ptr<ViewerSession> weakSession = session_;
    renderer_ = VideoRenderer::init(
        info.hevc,
        [weakSession] {
            if (auto s = weakSession.lock()) s->requestKeyframe();
        },
        sink_, parts_.decoder);

    window_ = std::make_unique<ViewerWindow>(this);
    view_ = new ViewerView(sink_);
    view_->setInput(this);
    view_->setFrameStats(renderer_->frameStats());
    const QSizeF stream(std::max<int64_t>(info.width, 16), std::max<int64_t>(info.height, 9));
    view_->setStreamSize(stream);

    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen && !QGuiApplication::screens().isEmpty()) screen = QGuiApplication::screens()[0];
    // Without any screen there is nothing to fit: a 1280×800 screen is assumed.
    const QSizeF visible = screen ? QSizeF(screen->availableGeometry().size()) : QSizeF(1280, 800);
    const QSize content = initialContentSize(stream, visible);

    window_->setWindowTitle(QString::fromStdString(info.hostName));
    // Black behind the picture only: the toolbar row keeps the system's look.
    window_->setStyleSheet("QMainWindow { background: black; }");
    toolbarController_ = std::make_unique<ViewerToolbarController>();
    window_->addToolBar(Qt::TopToolBarArea, toolbarController_->toolbar());
    window_->setContextMenuPolicy(Qt::PreventContextMenu);
    window_->setCentralWidget(view_);
    edgeChrome_ = new EdgeChromeView(view_);
    toast_ = new ToastView(view_);
    view_->setOverlays(edgeChrome_, toast_, [this] {
        edgeChrome_->layoutAtEdge();
        toast_->layoutInSuperview();
    });
    aspect_ = std::make_unique<ContentAspect>(window_.get(), view_);
    // Not decorated yet: the title bar is taken as 28 high, as for the first size.
    const int toolbarHeight = toolbarController_->toolbar()->sizeHint().height();
    const QSizeF room = visible - QSizeF(0, 28 + toolbarHeight);
    sizeForStream(stream, content, minimumContentSize(stream, room), QSize(0, toolbarHeight), room);

    // The chrome's clicks come back as commands and menus; each callback holds the controller
    // weakly. A menu opens 4 points below the pill that asked for it, aligned with its left edge.
    std::weak_ptr<ViewerController> weak = shared_from_this();
    auto command = [weak](uint32_t id) {
        if (auto self = weak.lock()) self->performCommand(id);
    };
    // The menu runs its own loop: opened on the next turn, not inside the pill's click, so a
    // model applied meanwhile may replace the pill without pulling it from under its handler.
    auto menu = [this, weak](const std::string& kind, QWidget* anchor) {
        QMetaObject::invokeMethod(
            this,
            [weak, kind, anchor = QPointer<QWidget>(anchor)] {
                auto self = weak.lock();
                if (self && anchor) self->showMenu(kind, anchor, QPoint(0, anchor->height() + 4));
            },
            Qt::QueuedConnection);
    };
    toolbarController_->onCommand = command;
    toolbarController_->onMenu = menu;
    edgeChrome_->onCommand = command;
    edgeChrome_->onMenu = menu;
    edgeChrome_->onEdgePosChanged = [weak](double x) {
        auto self = weak.lock();
        if (!self) return;
        self->edgePos = x;
        if (self->onEdgePos) self->onEdgePos(x);
    };

    viewportTimer_.setSingleShot(true);
    connect(&viewportTimer_, &QTimer::timeout, this, [this] { sendViewportIfChanged(); });
    resizeSettled_.setSingleShot(true);
    resizeSettled_.setInterval(200);
    connect(&resizeSettled_, &QTimer::timeout, this, [this] { resizeSettled(); });
    statsTimer_.setInterval(1000);
    connect(&statsTimer_, &QTimer::timeout, this, [this] { updateStats(); });

    wireSession(session_);
    updateChromeVisibility();
    updateStatsDisplay();
}

ViewerController::~ViewerController() {
    if (keyCapture_ && qApp) qApp->removeEventFilter(this);
    stopDetectableRepeat();
    if (view_) view_->setInput(nullptr);
    if (window_) window_->detach();
    QObject::disconnect(appStateConn_);
    QObject::disconnect(visibilityConn_);
    QObject::disconnect(screenConn_);
    unlockMouse();
    if (!closed_) {
        // Dropped without a close: the session must not call into what is going away.
        session_->setOnFrame({});
        session_->setOnAudio({});
        session_->setOnEvent({});
        session_->close();
        if (audio_) audio_->stop();
        if (clipboard_) clipboard_->stop();
    }
}

// --- binding a session -------------------------------------------------------------------------

void ViewerController::wireSession(const std::shared_ptr<ViewerSession>& session) {
    const ViewerInfo& info = session->info();
    stream_ = {static_cast<int>(info.width), static_cast<int>(info.height),
               static_cast<int>(info.fps), info.kbps};
    session->setOnFrame([r = renderer_](VideoFrame f) { r->submit(std::move(f)); });
    session->setFrameStats(renderer_->frameStats());

    if (info.audio) connectAudio(session);

    // One sync for the window whatever the sessions: an existing one already sends to the
    // current session, so a second would only send every change twice.
    if (info.clipboard) setClipboardSync(true);

    std::weak_ptr<ViewerController> weak = shared_from_this();
    std::weak_ptr<ViewerSession> weakSession = session;
    session->setOnEvent([weak, weakSession](const ViewerEvent& event) {
        postMain([weak, weakSession, event] {
            auto self = weak.lock();
            auto s = weakSession.lock();
            if (!self || !s || s != self->session_) return;
            self->handleEvent(event);
        });
    });
}

void ViewerController::connectAudio(const std::shared_ptr<ViewerSession>& session) {
    // A sound server that hangs is waited for up to the output's connect limit, seconds: the
    // connect runs on a thread of its own while the window shows the picture, and the player is
    // attached once it is ready. The thread is never joined, so neither a close nor the quit
    // waits on a sound server; what it connected for a session that has gone meanwhile is
    // stopped on the main thread.
    const uint64_t gen = ++audioGen_;
    auto player = std::make_shared<AudioPlayer>(parts_.audioOutput);
    std::weak_ptr<ViewerController> weak = shared_from_this();
    std::weak_ptr<ViewerSession> weakSession = session;
    std::thread([weak, weakSession, gen, player = std::move(player)]() mutable {
        setThreadName("ovrin.viewer.audio-connect");
        // On failure the player has said why; the session goes on without sound.
        if (!player->start()) return;
        postMain([weak, weakSession, gen, player = std::move(player)] {
            auto self = weak.lock();
            auto s = weakSession.lock();
            if (!self || !s || self->closed_ || gen != self->audioGen_) {
                player->stop();
                return;
            }
            self->audio_ = player;
            s->setOnAudio([player](uint32_t seq, uint32_t rate, uint8_t ch, ByteSpan samples) {
                player->push(seq, rate, ch, samples);
            });
        });
    }).detach();
}

void ViewerController::dropAudio() {
    ++audioGen_;  // an output still connecting is stopped when it is ready
    if (audio_) {
        audio_->stop();
        audio_.reset();
    }
}

void ViewerController::handleEvent(const ViewerEvent& event) {
    if (closed_) return;
    if (auto* c = std::get_if<ViewerEvent::CursorShape>(&event.value)) {
        auto image = cursorImage(c->width, c->height, c->pixels);
        if (!image) return;
        cursors_.store(c->cursorId, {QPoint(c->hotX, c->hotY), std::move(*image)});
        applyCursor();
    } else if (auto* s = std::get_if<ViewerEvent::CursorSet>(&event.value)) {
        cursors_.select(s->cursorId);
        applyCursor();
    } else if (auto* t = std::get_if<ViewerEvent::Clipboard>(&event.value)) {
        if (clipboard_) clipboard_->apply(t->text);
    } else if (auto* z = std::get_if<ViewerEvent::StreamSize>(&event.value)) {
        view_->setStreamSize(QSizeF(std::max(z->width, 1), std::max(z->height, 1)));
        applyCursor();
        streamChanged({z->width, z->height, stream_.fps, stream_.kbps});
    } else if (auto* r = std::get_if<ViewerEvent::RateUpdate>(&event.value)) {
        streamChanged({stream_.width, stream_.height, r->fps, r->kbps});
    } else if (auto* x = std::get_if<ViewerEvent::Closed>(&event.value)) {
        closeWithReason(x->reason);
    }
}

void ViewerController::streamChanged(const StreamState& now) {
    if (now == stream_) return;
    stream_ = now;
    if (onStreamChanged) onStreamChanged(stream_);
}

// --- showing -----------------------------------------------------------------------------------

void ViewerController::show() {
    if (closed_ || shown_) return;
    shown_ = true;
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen) {
        const QRect avail = screen->availableGeometry();
        QRect frame = window_->frameGeometry();
        frame.moveCenter(avail.center());
        window_->move(frame.topLeft());
    }
    window_->show();
    aspect_->apply();
    window_->raise();
    window_->activateWindow();
    view_->setFocus();

    if (startFullscreen_) {
        std::weak_ptr<ViewerController> weak = shared_from_this();
        QMetaObject::invokeMethod(
            this,
            [weak] {
                if (auto self = weak.lock()) self->toggleFullScreen();
            },
            Qt::QueuedConnection);
    }

    // Every key of the active window goes to the host, before any shortcut or focus change of
    // the application sees it.
    qApp->installEventFilter(this);
    keyCapture_ = true;
    if (auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>())
        detectableRepeat_ = platform::setDetectableAutoRepeat(x11->display(), true);

    appStateConn_ = connect(qApp, &QGuiApplication::applicationStateChanged, this,
                            [this](Qt::ApplicationState s) {
                                if (s != Qt::ApplicationActive && !closed_) resignedKey();
                            });
    // X11 has no spaces (virtual desktops switch without telling windows), so there is nothing
    // to observe for them; a window left behind loses activation, which unlocks the mouse.
    if (QWindow* w = window_->windowHandle()) {
        // X11 says nothing about windows covering this one: visibility follows minimising and
        // hiding.
        visibilityConn_ =
            connect(w, &QWindow::visibilityChanged, this, [this](QWindow::Visibility v) {
                reportVisibility(v != QWindow::Hidden && v != QWindow::Minimized);
            });
        screenConn_ =
            connect(w, &QWindow::screenChanged, this, [this] { windowDidChangeScreen(); });
    }

    // This thread paints every picture: on a busy machine it was the last stage to fall behind
    // (pictures waited most of a second to be painted). Raised as the decoder is, not to real
    // time, so it never keeps a core from the rest of the desktop; put back when the window
    // closes.
    guiPriority_ = SchedulerCalls::system().save();
    (void)raiseThreadPriority(ServiceClass::decode);
    session_->start();
    restartStats();
    statsTimer_.start();
    scheduleViewportUpdate(50);

    const ViewerInfo& info = session_->info();
    const char* os = info.hostOS == 1 ? "Windows" : info.hostOS == 2 ? "Linux" : "Mac";
    log("viewer: connected to " + info.hostName + " (" + os + ") " + std::to_string(info.width) +
        "x" + std::to_string(info.height) + " @ " + std::to_string(info.fps) + " fps, " +
        std::to_string(info.kbps / 1000) + " Mbit/s, " + (info.hevc ? "HEVC" : "H.264"));
}

// --- commands ----------------------------------------------------------------------------------

void ViewerController::toggleFullScreen() {
    if (closed_) return;
    // By what was asked last, not by the state Qt has now: that follows the window manager's
    // reports, the steps of its way included.
    wantFullScreen_ = !wantFullScreen_;
    // With an ask on its way, this one is made once the window manager has answered that one
    // (fullScreenReported): two asks on their way at once could not be told apart by the states
    // the window manager reports, an early step of the first being the second's answer.
    if (!fullScreenAsked_) askFullScreen(wantFullScreen_);
}

void ViewerController::askFullScreen(bool on) {
    wantFullScreen_ = on;
    if (on) {
        // Full screen takes the window out of the maximised state: it is maximised again once it
        // is back in a window with its limits (backFromFullScreen). Left maximised in full screen,
        // the window manager would maximise it again without them, as large as the screen. A
        // maximise still owed from the last way out is owed after this one.
        fullScreenFromMaximised_ =
            window_->isMaximized() || std::exchange(maximiseWhenBack_, false);
        willEnterFullScreen();
    } else {
        maximiseWhenBack_ = fullScreenFromMaximised_;
    }
    // The window already in that state has been reported in it: nothing to wait for.
    if (window_->isFullScreen() == on) {
        fullScreenReached(on);
        return;
    }
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    const bool answered = x11 && platform::windowManagerAnswersFullScreen(x11->display());
    if (answered) fullScreenAsked_ = on;
    if (on) {
        window_->showFullScreen();
    } else {
        window_->showNormal();
        // The way out is one step, which the window manager takes with the window's size from
        // before: the chrome comes back now, and what depends on that size waits for it
        // (backWhenGivenBack).
        if (isFullscreen_) didExitFullScreen();
    }
    // Without a window manager to answer, the state Qt set is the window's.
    if (!answered) fullScreenReached(on);
}

void ViewerController::fullScreenReported(Qt::WindowStates reported) {
    if (closed_) return;
    const bool fs = reported.testFlag(Qt::WindowFullScreen);
    if (fullScreenAsked_) {
        // A step on the window manager's way to what was asked: its answer is still to come.
        if (fs != *fullScreenAsked_) return;
        fullScreenAsked_.reset();
    } else {
        // Nothing asked: the window manager went in or out on its own.
        wantFullScreen_ = fs;
    }
    fullScreenReached(fs);
}

void ViewerController::fullScreenReached(bool fs) {
    if (fs != isFullscreen_) {
        if (fs)
            didEnterFullScreen();
        else
            didExitFullScreen();
    }
    // A press made while the window manager was on its way.
    if (wantFullScreen_ != fs) {
        askFullScreen(wantFullScreen_);
    } else if (!fs && pendingMinimize) {
        // The window manager has done the way out: told to minimise before, it would have put
        // the window back in full screen.
        pendingMinimize = false;
        QMetaObject::invokeMethod(this, &ViewerController::minimizeNow, Qt::QueuedConnection);
    }
}

void ViewerController::minimize() {
    if (closed_) return;
    if (isFullscreen_ || wantFullScreen_) {
        // Minimised once the window manager reports the window out of full screen.
        pendingMinimize = true;
        if (wantFullScreen_) toggleFullScreen();
        return;
    }
    minimizeNow();
}

// --- window state ------------------------------------------------------------------------------

QToolBar* ViewerController::toolbar() const {
    return toolbarController_->toolbar();
}

void ViewerController::willEnterFullScreen() {
    toolbar()->setVisible(false);
    // The screen decides the size now: no limit of the window may stand in the way.
    back_.reset();
    window_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
}

void ViewerController::windowStateChanged(Qt::WindowStates before) {
    const Qt::WindowStates st = window_->windowState();
    const bool fs = st.testFlag(Qt::WindowFullScreen);
    const bool min = st.testFlag(Qt::WindowMinimized);
    if (min && !minimized_ && !closed_) resignedKey();
    minimized_ = min;
    // The window manager tells the new state before it gives the window the state's size: the
    // size now is the one the window had before. Put back in full screen while it was leaving, the
    // window may have the screen's size still: the size from before stays what it was.
    if (fs && !before.testFlag(Qt::WindowFullScreen) && window_->screen() &&
        window_->size() != window_->screen()->geometry().size())
        sizeBeforeFullScreen_ = window_->size();
    if (st.testFlag(Qt::WindowMaximized) && !before.testFlag(Qt::WindowMaximized) && !fs &&
        !before.testFlag(Qt::WindowFullScreen) && inWindow())
        sizeBeforeMaximised_ = window_->size();
    // Restored after a switch to a stream of another shape made while maximised: the window
    // manager gives the window back its place and size from before, which still fit the shape it
    // had then, and the new shape follows from there, as on leaving full screen.
    if (before.testFlag(Qt::WindowMaximized) && st == Qt::WindowNoState && !closed_ && inWindow() &&
        !windowShape_.isEmpty() && !sameShape(view_->streamSize(), windowShape_))
        backWhenGivenBack(window_->size(), sizeBeforeMaximised_);
    // Full screen is followed by what the window manager reports in the end (fullScreenReported),
    // not by each state Qt reports: on the way into full screen from maximised, openbox reports
    // the window out of the maximised state before it reports it full screen.
}

void ViewerController::didEnterFullScreen() {
    isFullscreen_ = true;
    // Also when the window manager made it full screen on its own.
    willEnterFullScreen();
    updateChromeVisibility();
    updateStatsDisplay();
    scheduleViewportUpdate(50);
    if (onWindowState) onWindowState(true, gameMode_);
    lockMouse();  // the centre moved
}

void ViewerController::didExitFullScreen() {
    isFullscreen_ = false;
    toolbar()->setVisible(true);
    collapseEdgePanel();
    updateChromeVisibility();
    updateStatsDisplay();
    scheduleViewportUpdate(50);
    if (onWindowState) onWindowState(false, gameMode_);
    lockMouse();  // the centre moved
    // A window manager may give the window back its windowed size after it reported the way out:
    // what the window takes before would be undone. Full screen is the screen's size, whatever
    // the window has now.
    backWhenGivenBack(window_->screen() ? window_->screen()->geometry().size() : QSize(),
                      sizeBeforeFullScreen_);
}

void ViewerController::minimizeNow() {
    if (closed_) return;
    resignedKey();
    window_->showMinimized();
}

void ViewerController::windowActivationChanged() {
    if (closed_) return;
    if (!window_->isActiveWindow())
        resignedKey();
    else
        lockMouse();
}

void ViewerController::resignedKey() {
    keys_.focusLost();
    unlockMouse();
}

void ViewerController::windowDidResize(QSize before) {
    if (closed_) return;
    frameChanged();
    if (back_ && back_->given(window_->size())) {
        back_.reset();
        QMetaObject::invokeMethod(this, &ViewerController::backFromFullScreen,
                                  Qt::QueuedConnection);
    }
    scheduleViewportUpdate(300);
    applyCursor();
    aspect_->apply();  // Qt rewrites the size hints without it
    // The toolbar widened the window before the stream's shape was let go (see
    // keepToolbarInsideScreen): the window manager may have made it as high as that shape.
    keepHeightInsideScreen();
    // The limits follow the frame the window manager gave the window, known only now.
    if (inWindow() && !back_ && !windowShape_.isEmpty())
        limitToScreen(windowShape_, window_->size() - view_->size(), QSizeF(contentRoom()));
    // Grown to a new least size (display tabs came, a new stream's least size): it grew from
    // where it was placed for its former size, and may now reach past the screen's edge. A
    // window the user makes larger is larger than its least size.
    const QSize now = window_->size();
    if ((now.width() > before.width() && now.width() == window_->minimumWidth()) ||
        (now.height() > before.height() && now.height() == window_->minimumHeight()))
        keepFrameInsideScreen();
    // Any other resize in a window (a user's drag among them) is checked once it has settled:
    // each resize starts the wait afresh.
    if (inWindow() && !window_->isMaximized()) resizeSettled_.start();
}

bool ViewerController::inWindow() const {
    return !isFullscreen_ && !wantFullScreen_ && !window_->isFullScreen();
}

void ViewerController::windowDidMove() {
    if (!closed_) frameChanged();
}

void ViewerController::frameChanged() {
    // The window's handle has the whole new frame from the first event of a change: the widget
    // learns the new size before the new place when the window system reports both at once.
    QWindow* handle = window_->windowHandle();
    if (!handle || !window_->screen()) return;
    placement_.frameChanged(handle->frameGeometry(), !handle->frameMargins().isNull(),
                            window_->screen()->availableGeometry());
}

bool ViewerController::coversScreen() const {
    // The window itself, not its frame: the frame's extents Qt knows may still be the windowed
    // ones while the window has the screen's size. A maximised window may be as large as a
    // screen without panels, and is in a window all the same.
    return !window_->isMaximized() && window_->screen() &&
           window_->size() == window_->screen()->geometry().size();
}

void ViewerController::resizeSettled() {
    if (closed_ || !inWindow() || window_->isMaximized() || window_->isMinimized() ||
        coversScreen())
        return;
    if (auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
        x11 && platform::pointerButtonHeld(x11->display())) {
        resizeSettled_.start();
        return;
    }
    keepFrameInsideScreen();
}

void ViewerController::sizeHintsRewritten() {
    if (closed_) return;
    aspect_->apply();
}

void ViewerController::windowDidChangeScreen() {
    if (closed_) return;
    view_->setStreamSize(view_->streamSize());  // the device-pixel size may have changed
    scheduleViewportUpdate(300);
    applyCursor();
    // Another screen, another room.
    if (inWindow() && !windowShape_.isEmpty())
        limitToScreen(windowShape_, window_->size() - view_->size(), QSizeF(contentRoom()));
}

QSize ViewerController::contentRoom() const {
    QScreen* screen = window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
    if (!screen) return {};
    const QRect inner = window_->geometry();
    const QRect outer = window_->frameGeometry();
    const QSize around = window_->size() - view_->size() + outer.size() - inner.size();
    return screen->availableGeometry().size() - around;
}

bool ViewerController::toolbarOutgrowsShape(QSizeF stream, QSizeF room) const {
    const double least = toolbarController_->leastWidth();
    return room.height() > 0 && least * stream.height() / stream.width() > room.height();
}

void ViewerController::sizeForStream(QSizeF stream, QSize content, QSize minimum, QSize around,
                                     QSizeF room) {
    view_->setMinimumSize(minimum);
    // The toolbar keeps its tabs and "more" however narrow the picture. When the window that
    // wide at the stream's shape would be higher than the screen, the picture gets black bars
    // beside it instead of the shape being kept through resizes.
    const int least = toolbarController_->leastWidth();
    bars_ = toolbarOutgrowsShape(stream, room);
    if (content.width() < least) {
        content =
            bars_ ? QSize(least, content.height())
                  : QSize(least,
                          static_cast<int>(std::ceil(least * stream.height() / stream.width())));
    }
    // The window as it will be: never below its least size, which would otherwise make it
    // larger only later, after it was placed.
    content = content.expandedTo(minimum);
    windowShape_ = stream;
    // The size first, then the shape and the limits that go with it: a window manager applies new
    // size hints to the size the window has at once, and would shrink a window the user parked
    // partly past the screen's edge onto the screen before it took the size asked for.
    aspect_->setRatio(QSizeF());
    window_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    window_->resize(content + around);
    aspect_->setRatio(bars_ ? QSizeF() : stream);
    limitToScreen(stream, around, room);
}

void ViewerController::limitToScreen(QSizeF stream, QSize around, QSizeF room) {
    const QSize most = maximumContentSize(stream, room, !bars_).expandedTo(view_->minimumSize());
    QSize limit(std::min(most.width() + around.width(), QWIDGETSIZE_MAX),
                std::min(most.height() + around.height(), QWIDGETSIZE_MAX));
    // Qt makes a window smaller than a new limit itself, and takes it out of the maximised state
    // as it does: the window manager would give it back its size from before, at its place from
    // before, past the screen's edges as far as the maximised size reaches. A maximised window
    // keeps its size; the whole limit comes with the next resize out of the maximised state
    // (windowDidResize).
    if (window_->isMaximized()) limit = limit.expandedTo(window_->size());
    window_->setMaximumSize(limit);
    aspect_->apply();  // Qt wrote the size hints without it
}

void ViewerController::backWhenGivenBack(QSize held, QSize before) {
    back_ = BackWait{.held = held, .before = before};
    if (!back_->given(window_->size())) return;
    back_.reset();
    QMetaObject::invokeMethod(this, &ViewerController::backFromFullScreen, Qt::QueuedConnection);
}

void ViewerController::backFromFullScreen() {
    back_.reset();
    if (closed_ || !inWindow() || windowShape_.isEmpty()) return;
    const QSizeF stream = view_->streamSize();
    if (!sameShape(stream, windowShape_))
        fitToNewStreamShape(stream);
    else
        limitToScreen(windowShape_, window_->size() - view_->size(), QSizeF(contentRoom()));
    aspect_->apply();
    // Minimised on the way out, it comes back maximised.
    if (std::exchange(maximiseWhenBack_, false))
        window_->setWindowState(window_->windowState() | Qt::WindowMaximized);
}

void ViewerController::keepToolbarInsideScreen() {
    if (closed_ || bars_ || !toolbarOutgrowsShape(view_->streamSize(), QSizeF(contentRoom())))
        return;
    bars_ = true;
    aspect_->setRatio(QSizeF());
    if (inWindow())
        limitToScreen(view_->streamSize(), window_->size() - view_->size(), QSizeF(contentRoom()));
    keepHeightInsideScreen();
}

void ViewerController::keepHeightInsideScreen() {
    // With the stream's shape kept, the window manager holds the height to the width.
    if (closed_ || !bars_ || !inWindow() || window_->isMaximized() || !window_->isVisible()) return;
    const QSize room = contentRoom();
    const int over = view_->height() - room.height();
    if (over <= 0) return;
    // The least size was worked out before the window manager's frame was known; one larger than
    // assumed would leave the window unable to shrink to the screen.
    view_->setMinimumSize(
        view_->minimumSize().boundedTo(minimumContentSize(view_->streamSize(), QSizeF(room))));
    window_->resize(window_->width(), window_->height() - over);
    // The window grew downwards from where it was placed for its first, lower size: now as high
    // as the screen allows, it must start at the screen's top to end inside it.
    keepFrameInsideScreen();
}

void ViewerController::fitToNewStreamShape(QSizeF stream) {
    // The window manager holds a maximised window's size, and gives it back its place and size
    // from before when it is restored, made to fit whatever shape the window asks for then: the
    // window keeps its shape until then, the picture with bars in it, and takes the new one once
    // restored (windowStateChanged).
    if (window_->isMaximized() || !inWindow()) return;
    const QSizeF room(contentRoom());
    const QSize minimum = minimumContentSize(stream, room);
    const QSize around = window_->size() - view_->size();
    // The host fits its stream to the picture the window shows, and grows it back with the
    // window up to the size the session started at: that, not the stream of the moment (small
    // after a maximised window or full screen of another shape), bounds the window.
    const ViewerInfo& info = session_->info();
    const QSizeF started(static_cast<double>(info.width), static_cast<double>(info.height));
    const QSizeF largest = !started.isEmpty() && sameShape(started, stream) ? started : stream;
    sizeForStream(stream, refitContentSize(view_->size(), largest, room, minimum), minimum, around,
                  room);
    keepFrameInsideScreen();
}

void ViewerController::keepFrameInsideScreen() {
    // Kept where it was as far as the screen, and what the user moved past its edges, allow.
    QScreen* screen = window_->screen();
    QWindow* handle = window_->windowHandle();
    if (!screen || !handle || !window_->isVisible()) return;
    const auto to = placement_.keptInside(handle->frameGeometry(), screen->availableGeometry());
    if (!to) return;
    placement_.programMoves(*to);
    // The place alone: Qt's move would ask for the size Qt last heard of as well. In the window
    // system's pixels: Qt scales what lies right of and below the screen's corner.
    const qreal scale = handle->devicePixelRatio();
    const QPoint corner = screen->geometry().topLeft();
    const QPoint native = corner + (*to - corner) * scale;
    const QMargins around = handle->frameMargins();
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !platform::moveFrame(x11->display(), handle->winId(), native.x(), native.y(),
                                     qRound(around.left() * scale), qRound(around.top() * scale)))
        window_->move(*to);
}

void ViewerController::reportVisibility(bool visible) {
    if (closed_ || visible == visible_) return;
    visible_ = visible;
    const uint8_t b = visible ? 1 : 0;
    session_->sendTcp(static_cast<uint8_t>(ControlMessageType::WindowVisibility), ByteSpan(&b, 1));
}

// --- viewport ----------------------------------------------------------------------------------

void ViewerController::scheduleViewportUpdate(int ms) {
    // Restarting cancels the pending check.
    viewportTimer_.start(ms);
}

void ViewerController::sendViewportIfChanged() {
    if (closed_) return;
    const QSize px = viewportPixels(QSizeF(view_->size()), view_->devicePixelRatioF());
    if (px.width() < 1 || px.height() < 1 || px == lastViewport_) return;
    lastViewport_ = px;
    session_->sendViewport(px.width(), px.height());
}

// --- cursor ------------------------------------------------------------------------------------

void ViewerController::applyCursor() {
    if (gameMode_) return;
    const CursorShape* shape = cursors_.current();
    if (!shape) return;
    const double scale =
        cursorScale(view_->videoRect().width(), static_cast<double>(session_->info().width));
    view_->setRemoteCursor(scaledCursor(*shape, scale));
}

// --- input -------------------------------------------------------------------------------------

bool ViewerController::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type t = event->type();
    if (t == QEvent::FocusOut && watched == view_ && !menuOpen_ && !closed_ &&
        static_cast<QFocusEvent*>(event)->reason() == Qt::PopupFocusReason) {
        // Some other pop-up of the window took the keyboard, and will take the releases of the
        // keys held now (the window's own menus do this as they open).
        keys_.focusLost();
        return false;
    }
    if (t == QEvent::WindowStateChange && event->spontaneous() && window_ &&
        watched == window_->windowHandle()) {
        // The window system's report of the window's state, each one, also one that changes
        // nothing Qt holds (then the widget hears nothing of it). Acted on once the widget has
        // taken it.
        const Qt::WindowStates reported = window_->windowHandle()->windowStates();
        std::weak_ptr<ViewerController> weak = shared_from_this();
        QMetaObject::invokeMethod(
            this,
            [weak, reported] {
                if (auto self = weak.lock()) self->fullScreenReported(reported);
            },
            Qt::QueuedConnection);
        return false;
    }
    if (t != QEvent::KeyPress && t != QEvent::KeyRelease && t != QEvent::ShortcutOverride)
        return false;
    if (closed_ || menuOpen_ || !window_) return false;
    // A key reaches the window's QWindow first and then its focus widget; whichever comes first
    // is consumed, so each key is handled once.
    QWidget* target = nullptr;
    if (watched->isWidgetType())
        target = static_cast<QWidget*>(watched)->window();
    else if (watched->isWindowType() && static_cast<QWindow*>(watched) == window_->windowHandle())
        target = window_.get();
    if (target != window_.get() || !window_->isActiveWindow()) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (t == QEvent::ShortcutOverride) {
        // Accepted: no application shortcut (Ctrl+Q, Ctrl+W…) takes a key meant for the host.
        key->accept();
        return true;
    }
    return handleKeyEvent(key);
}

void ViewerController::stopDetectableRepeat() {
    if (!detectableRepeat_) return;
    detectableRepeat_ = false;
    if (!qApp) return;
    if (auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>())
        platform::setDetectableAutoRepeat(x11->display(), false);
}

bool ViewerController::handleKeyEvent(QKeyEvent* e) {
    if (e->type() != QEvent::KeyPress && e->type() != QEvent::KeyRelease) return false;
    const Qt::KeyboardModifiers m = e->modifiers();
    keys_.handle({.press = e->type() == QEvent::KeyPress,
                  .xKeycode = e->nativeScanCode(),
                  .autoRepeat = e->isAutoRepeat(),
                  .control = m.testFlag(Qt::ControlModifier),
                  .alt = m.testFlag(Qt::AltModifier),
                  .shift = m.testFlag(Qt::ShiftModifier),
                  .super = m.testFlag(Qt::MetaModifier)});
    return true;
}

void ViewerController::sendCombo(const std::vector<uint16_t>& scancodes) {
    if (closed_) return;
    keys_.sendCombo(scancodes);
}

void ViewerController::setSwapCmdCtrl(bool on) {
    keys_.setSwap(on);
}

void ViewerController::releasePressedKeys() {
    keys_.releasePressed();
}

void ViewerController::setGameMode(bool on) {
    if (closed_) return;
    const bool old = gameMode_;
    gameMode_ = on;
    view_->setSuppressCursor(on);
    if (!on) {
        unlockMouse();
        applyCursor();
    } else {
        collapseEdgePanel();
        lockMouse();
    }
    updateChromeVisibility();
    updateStatsDisplay();
    if (old != on && onWindowState) onWindowState(isFullscreen_, gameMode_);
}

QPoint ViewerController::viewCentre() const {
    return QPoint(view_->width() / 2, view_->height() / 2);
}

void ViewerController::lockMouse() {
    if (closed_ || !gameMode_ || menuOpen_ || !window_->isActiveWindow()) return;
    const QPoint centre = view_->mapToGlobal(viewCentre());
    // Only to keep the hidden pointer over the window: the motion sent comes from the devices,
    // which warps do not disturb.
    if (QCursor::pos(view_->screen()) != centre) QCursor::setPos(view_->screen(), centre);
    if (!mouseLocked_) {
        // Keyboard too: the window manager's own key bindings go to the host in game mode.
        view_->grabMouse();
        view_->grabKeyboard();
        mouseLocked_ = true;
        pointer_.setLocked(true);
        void* x11 = nullptr;
        if (auto* app = qApp->nativeInterface<QNativeInterface::QX11Application>())
            x11 = app->display();
        rawMotion_ = platform::RawPointerMotion::open(x11);
        if (rawMotion_) {
            rawNotifier_ =
                std::make_unique<QSocketNotifier>(rawMotion_->fd(), QSocketNotifier::Read);
            connect(rawNotifier_.get(), &QSocketNotifier::activated, this,
                    [this] { takeRawMotion(); });
        }
    }
    if (!cursorHidden_) {
        QGuiApplication::setOverrideCursor(QCursor(Qt::BlankCursor));
        cursorHidden_ = true;
    }
}

void ViewerController::unlockMouse() {
    if (mouseLocked_) {
        // What the devices did while the pointer was held still belongs to game mode.
        takeRawMotion();
        rawNotifier_.reset();
        rawMotion_.reset();
        pointer_.setLocked(false);
        if (view_) {
            view_->releaseMouse();
            view_->releaseKeyboard();
        }
        mouseLocked_ = false;
    }
    if (cursorHidden_) {
        QGuiApplication::restoreOverrideCursor();
        cursorHidden_ = false;
    }
}

void ViewerController::takeRawMotion() {
    if (!rawMotion_) return;
    for (auto [dx, dy] : rawMotion_->take())
        if (!closed_) pointer_.deviceMotion(dx, dy);
}

void ViewerController::viewMouseMotion(QPointF pos, Qt::MouseButtons buttons) {
    if (closed_) return;
    if (mouseLocked_) {
        // The motion itself comes from the devices; the hidden pointer is only brought back
        // before it can leave the window (and the screen edge stop the device's motion).
        const QPointF off = pos - QPointF(viewCentre());
        const double reach = std::min(view_->width(), view_->height()) / 4.0;
        if (std::abs(off.x()) > reach || std::abs(off.y()) > reach)
            QCursor::setPos(view_->screen(), view_->mapToGlobal(viewCentre()));
        return;
    }
    QWidget* edge = view_->edgeChrome();
    if (edge && edge->isVisible() && edge->geometry().contains(pos.toPoint())) return;
    // Qt hands buttonless moves to inactive windows too; the host only follows the active one.
    if (buttons == Qt::NoButton && !window_->isActiveWindow()) return;
    pointer_.moved(pos, view_->videoRect());
}

void ViewerController::viewMouseButton(int button, bool down, QPointF pos) {
    // A click on the picture closes the edge toolbar's panel, even after the window closed.
    if (down) collapseEdgePanel();
    if (closed_) return;
    pointer_.button(button, down, pos, view_->videoRect());
}

void ViewerController::viewScroll(const QWheelEvent& e) {
    if (closed_) return;
    // Precise devices report pixels, notched wheels 120 per notch (one line).
    const bool precise = !e.pixelDelta().isNull();
    pointer_.wheel(precise, precise ? e.pixelDelta().x() : e.angleDelta().x() / 120.0,
                   precise ? e.pixelDelta().y() : e.angleDelta().y() / 120.0);
}

// --- chrome and statistics ---------------------------------------------------------------------

void ViewerController::collapseEdgePanel() {
    edgeChrome_->cancelCollapse();
    if (edgeChrome_->expanded()) edgeChrome_->setExpanded(false, true);
}

void ViewerController::updateChromeVisibility() {
    const bool visible = isFullscreen_ && showToolbar && !gameMode_;
    edgeChrome_->setVisible(visible);
    if (visible) {
        edgeChrome_->raise();
        edgeChrome_->layoutAtEdge();
    } else {
        collapseEdgePanel();
    }
}

void ViewerController::updateStatsDisplay() {
    const QString text = QString::fromStdString(lastStatsText_);
    toolbarController_->setStats(text, showStats, gameMode_);
    edgeChrome_->setStats(text, showStats);
    const bool overlay =
        showStats && (gameMode_ || (isFullscreen_ && !showToolbar)) && !lastStatsText_.empty();
    view_->setStatsText(overlay ? std::optional<QString>(text) : std::nullopt);
}

void ViewerController::restartStats() {
    lastStats_ = {monotonicUs(), session_->stats().bytes, view_->paintedFrames(),
                  renderer_->skippedFrames() + sink_->stats().replaced};
}

void ViewerController::updateStats() {
    if (closed_) return;
    const StatsBase before = lastStats_;
    restartStats();
    const StatsBase& now = lastStats_;
    const double dt = std::max(static_cast<double>(satSub(now.timeUs, before.timeUs)) / 1e6, 0.001);
    // What the user sees: pictures painted, not frames received; frames that came and never
    // reached the screen count apart, so a picture that stands still never reads as healthy.
    const double fps = static_cast<double>(satSub(now.shown, before.shown)) / dt;
    const double skipped = static_cast<double>(satSub(now.skipped, before.skipped)) / dt;
    const double mbps = static_cast<double>(satSub(now.bytes, before.bytes)) * 8 / dt / 1e6;
    const ViewerStats s = session_->stats();
    std::string text =
        statsText(static_cast<int>(view_->streamSize().width()),
                  static_cast<int>(view_->streamSize().height()), session_->info().hevc, fps,
                  skipped, static_cast<double>(s.rttUs) / 1000.0, mbps);
    // The host started without sound (none asked for, or its sound server did not answer):
    // say so, rather than leave the user waiting for sound that will never come.
    if (!session_->info().audio) text += " · 声音 关";
    lastStatsText_ = text;
    updateStatsDisplay();
}

// --- closing -----------------------------------------------------------------------------------

void ViewerController::close() {
    if (closed_) return;
    window_->close();
    // A window never shown gets no close event.
    if (!closed_) windowWillClose();
}

void ViewerController::closeWithReason(const std::string& reason) {
    if (closed_) return;
    log("viewer: " + reason);
    if (audio_) audio_->stop();
    closeReason_ = reason;
    close();
}

void ViewerController::windowWillClose() {
    if (closed_) return;
    closed_ = true;
    ++reconnectGen_;
    if (reconnectCancel_) reconnectCancel_->cancel();
    if (keyCapture_) qApp->removeEventFilter(this);
    keyCapture_ = false;
    stopDetectableRepeat();
    // Nothing is sent for held keys: the session's close drops what is still queued, and the
    // host releases everything when its session ends.
    keys_.forget();
    unlockMouse();
    QObject::disconnect(appStateConn_);
    QObject::disconnect(visibilityConn_);
    QObject::disconnect(screenConn_);
    statsTimer_.stop();
    viewportTimer_.stop();
    resizeSettled_.stop();
    if (guiPriority_) SchedulerCalls::system().restore(*guiPriority_);
    guiPriority_.reset();
    session_->setOnFrame({});
    session_->setOnAudio({});
    session_->setOnEvent({});
    session_->close();
    dropAudio();
    if (clipboard_) {
        clipboard_->stop();
        clipboard_.reset();
    }
    log("viewer: closed " + session_->info().hostName);
    // After the window system has finished closing, so the owner may act on the window.
    if (auto fn = std::move(onClosed)) {
        onClosed = nullptr;
        QMetaObject::invokeMethod(
            qApp, [fn = std::move(fn), reason = closeReason_] { fn(reason); },
            Qt::QueuedConnection);
    }
}

}  // namespace ovrin::viewer

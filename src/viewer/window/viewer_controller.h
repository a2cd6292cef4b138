#pragma once
#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QToolBar>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/thread_priority.h"
#include "platform/clipboard.h"
#include "platform/video_decoder.h"
#include "viewer/audio_player.h"
#include "viewer/video_renderer.h"
#include "viewer/viewer_session.h"
#include "viewer/viewer_ui_model.h"
#include "viewer/window/content_aspect.h"
#include "viewer/window/frame_sink.h"
#include "viewer/window/key_capture.h"
#include "viewer/window/pointer_capture.h"
#include "viewer/window/remote_cursor.h"
#include "viewer/window/viewer_view.h"
#include "viewer/window/window_placement.h"

class QKeyEvent;
class QMenu;
class QSocketNotifier;

namespace ovrin::platform {
class ClipboardSync;
class RawPointerMotion;
}  // namespace ovrin::platform

namespace ovrin::viewer {

class EdgeChromeView;
class ToastView;
class ViewerController;
class ViewerToolbarController;

// The top-level window; it tells its controller what the window system did to it.
class ViewerWindow : public QMainWindow {
    Q_OBJECT
  public:
    explicit ViewerWindow(ViewerController* controller) : controller_(controller) {}
    void detach() { controller_ = nullptr; }

  protected:
    bool event(QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void changeEvent(QEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

  private:
    ViewerController* controller_;
};

// Everything of one open viewer window: the live session, the window and its view, the renderer
// feeding the view, the audio player and the clipboard sync. Created on the main thread after a
// successful connect (the session is connected, not started); `show` starts it. It lives until
// the owner drops it; the window is kept (hidden) after it closed.
//
// Threads: main thread only. What it hands the session runs on the session's threads and holds
// it weakly: frames go straight to the renderer's queue, audio to the player, events are moved
// to the main queue and dropped once this controller is gone, closed, or on another session.
class ViewerController : public QObject,
                         public ViewInput,
                         public std::enable_shared_from_this<ViewerController> {
    Q_OBJECT
  public:
    struct Options {
        bool swapCmdCtrl = false;
        bool showStats = false;
        bool startFullscreen = false;
        bool showToolbar = true;
        double edgePos = 0.5;
    };
    // What the window is built from; tests replace parts. Empty members take the real ones.
    struct Parts {
        std::shared_ptr<FrameSink> sink;                 // RasterFrameSink
        platform::VideoDecoderFactory decoder;           // libavcodec
        AudioPlayer::OutputFactory audioOutput;          // PulseAudio
        std::shared_ptr<platform::Clipboard> clipboard;  // the system clipboard
        // The handshake of a reconnect; blocks, runs off the main thread, throws ViewerError.
        std::function<std::shared_ptr<ViewerSession>(const ViewerParams&, const ConnectOptions&)>
            connect;  // ViewerSession::connect
    };

    // Builds the window around a connected session; does not show it.
    static std::shared_ptr<ViewerController> create(std::shared_ptr<ViewerSession> session,
                                                    const Options& options, Parts parts = {});
    ~ViewerController() override;

    // Shows the window sized and centred, starts the session.
    void show();

    // Callbacks, installed before `show`; main thread.
    std::function<void(std::optional<std::string> reason)> onClosed;
    std::function<void(uint32_t id)> onCommand;
    std::function<void(double pos)> onEdgePos;
    std::function<void(bool fullscreen, bool gameMode)> onWindowState;
    std::function<void(const ViewerInfo& info)> onReconnected;
    std::function<void(const std::string& error, bool restored)> onReconnectFailed;
    // The running session's stream changed size or rate (not called for a new session).
    std::function<void(const StreamState& stream)> onStreamChanged;

    // A command id from the chrome, a menu or a hotkey: handed to `onCommand` when set, else
    // carried out here (full screen, game mode, statistics, edge toolbar, minimise, close,
    // refresh; other ids are ignored).
    void performCommand(uint32_t id);
    // The action of every pop-up menu item: its command id, when above 0.
    void menuItemClicked(uint32_t tag);
    // Opens the model's menu `kind` modally at `point` of `anchor` (widget coordinates); input to
    // the host is held while it is open. Nothing when closed, a menu is open, or the model has no
    // such menu.
    void showMenu(const std::string& kind, QWidget* anchor, QPoint point);
    // The "full" menu, under the "more" pill or the edge toolbar, else near the view's top.
    void openMainMenu();
    // Applies a UI model document (menus, tools, tabs, statistics, edge toolbar, key swap);
    // text that is not a JSON object is ignored.
    void applyUIModel(const std::string& text);
    // Clipboard sync with the host on or off, whatever the session negotiated.
    void setClipboardSync(bool on);

    // Closes the current session and connects with `params` (complete new parameters) in the
    // background, the window staying open. Success reports `onReconnected`; on failure the last
    // parameters that worked are connected again and `onReconnectFailed`(error, true) reports
    // it; when that fails too, `onReconnectFailed`(error, false) and the window closes. Only the
    // newest request acts on the window; older ones close what they connected, silently.
    void reconnect(const ViewerParams& params);
    // Asks for the other of full screen and the window than was asked last (or than the window
    // manager went to on its own), whatever states it reports on its way; made once the window
    // manager has answered the ask before, when that is still on its way.
    void toggleFullScreen();
    // Minimises; in full screen, leaves full screen first and minimises once the window manager
    // reports the window out of it.
    void minimize();
    // Closes the window; `onClosed` reports no reason.
    void close();
    // Closes the window with `reason` as what `onClosed` reports.
    void closeWithReason(const std::string& reason);
    // Key-up for every held key, then ReleaseAll.
    void releasePressedKeys();
    // A key event of this window, while it is active and no menu is open: the key goes to the
    // host (or runs a hotkey). Returns whether the event was consumed, which every key press and
    // release of the window is, sent or not, so no local shortcut fires.
    bool handleKeyEvent(QKeyEvent* event);
    // Presses the wire scancodes in order and releases them in reverse, as they are (no swap,
    // not remembered as held).
    void sendCombo(const std::vector<uint16_t>& scancodes);
    // The Control/Windows swap, which only a Mac host gets (anything else keeps it off); held keys
    // go up first under the codes they went down with when it changes.
    void setSwapCmdCtrl(bool on);
    bool swapCmdCtrl() const { return keys_.swap(); }
    // Game mode: the pointer held and hidden in the window, relative motion sent instead of
    // positions, while the window is active and no menu is open.
    void setGameMode(bool on);
    // Grabs and hides the pointer at the view's centre (game mode, window active, no menu).
    void lockMouse();
    // Gives the pointer back (game mode off, a menu about to open, focus lost).
    void unlockMouse();
    void applyCursor();
    void updateChromeVisibility();
    void updateStatsDisplay();
    void updateStats();

    const std::shared_ptr<ViewerSession>& session() const { return session_; }
    ViewerWindow* window() const { return window_.get(); }
    ViewerView* view() const { return view_; }
    QToolBar* toolbar() const;
    ViewerToolbarController* toolbarController() const { return toolbarController_.get(); }
    EdgeChromeView* edgeChrome() const { return edgeChrome_; }
    // The interface shows its messages here while the window is not closed.
    ToastView* toast() const { return toast_; }
    const ViewerUIModel& uiModel() const { return uiModel_; }
    const std::shared_ptr<AudioPlayer>& audio() const { return audio_; }
    bool closed() const { return closed_; }
    bool isFullscreen() const { return isFullscreen_; }
    bool gameMode() const { return gameMode_; }
    bool mouseLocked() const { return mouseLocked_; }
    // Wire scancodes the host currently sees down (after the swap).
    const std::set<uint16_t>& pressedKeys() const { return keys_.pressed(); }
    bool visible() const { return visible_; }
    bool menuOpen() const { return menuOpen_; }
    // The pop-up menu while one is open.
    QMenu* activeMenu() const { return activeMenu_; }
    const ViewerParams& lastGoodParams() const { return lastGoodParams_; }
    uint64_t reconnectGeneration() const { return reconnectGen_; }
    bool hasClipboardSync() const { return clipboard_ != nullptr; }
    QSize lastViewport() const { return lastViewport_; }
    const std::string& lastStatsText() const { return lastStatsText_; }
    const RemoteCursors& cursors() const { return cursors_; }

    // The interface sets these directly (then calls the matching update).
    bool showStats = false;
    bool showToolbar = true;
    bool pendingMinimize = false;
    double edgePos = 0.5;

    // ViewInput
    void viewMouseMotion(QPointF pos, Qt::MouseButtons buttons) override;
    void viewMouseButton(int button, bool down, QPointF pos) override;
    void viewScroll(const QWheelEvent& event) override;

  protected:
    // The key monitor: key presses, releases and shortcut overrides of the whole application,
    // installed while the window is shown.
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    friend class ViewerWindow;
    struct Private {};

  public:
    ViewerController(Private, std::shared_ptr<ViewerSession> session, const Options& options,
                     Parts parts);

  private:
    void init();
    void wireSession(const std::shared_ptr<ViewerSession>& session);
    // Connects a sound output for `session` off the main thread and attaches it when ready.
    void connectAudio(const std::shared_ptr<ViewerSession>& session);
    // Stops and drops the player, and abandons an output still connecting.
    void dropAudio();
    // Reconnect steps; every result comes back to the main thread and checks its generation.
    void tearDownSession();
    void adoptSession(const std::shared_ptr<ViewerSession>& session);
    void attemptReconnect(uint64_t gen, ViewerParams attempt, ViewerParams rollback,
                          ViewerParams params);
    void attemptRollback(uint64_t gen, ViewerParams rollback, std::string error);
    bool currentReconnect(uint64_t gen) const { return !closed_ && gen == reconnectGen_; }
    void handleEvent(const ViewerEvent& event);
    void streamChanged(const StreamState& now);
    // Starts the statistics' next interval from the counters as they stand now.
    void restartStats();
    void scheduleViewportUpdate(int ms);
    void sendViewportIfChanged();
    void reportVisibility(bool visible);

    // What the window system did (ViewerWindow).
    void windowWillClose();
    // `before` is the state the window had.
    void windowStateChanged(Qt::WindowStates before);
    void windowActivationChanged();
    // `before` is the window's size before (invalid for its first).
    void windowDidResize(QSize before);
    void windowDidMove();
    // Tells placement_ where the window's frame is now.
    void frameChanged();
    void windowDidChangeScreen();
    // Qt wrote the window's size hints afresh (it drops the aspect ratio then).
    void sizeHintsRewritten();
    // What the window's content may take of its screen's available area: the area less the
    // window frame and the toolbar.
    QSize contentRoom() const;
    // The window sized for `stream` shown at `content` (`around` is what the window adds to its
    // content, `room` what the content may take of the screen), its least content size
    // `minimum`, and the stream's shape kept through resizes unless the toolbar forbids it.
    void sizeForStream(QSizeF stream, QSize content, QSize minimum, QSize around, QSizeF room);
    // Whether the window, as narrow as the toolbar allows, would at the stream's shape be higher
    // than `room`.
    bool toolbarOutgrowsShape(QSizeF stream, QSizeF room) const;
    // After the toolbar grew (a model brought display tabs): stops keeping the stream's shape
    // when the toolbar's width would make the window higher than its screen.
    void keepToolbarInsideScreen();
    // Without the stream's shape kept, a window higher than its screen's available area is
    // brought back inside it.
    void keepHeightInsideScreen();
    // The most the window may take at `stream`'s shape (or any shape, with bars): the content
    // no larger than `room`, so neither the window manager nor a user's drag makes the window
    // higher than its screen.
    void limitToScreen(QSizeF stream, QSize around, QSizeF room);
    // Back in a window after full screen, or restored from maximised: a stream that changed shape
    // meanwhile is fitted as after a switch in a window, and the window's limits come back.
    void backFromFullScreen();
    // Calls backFromFullScreen once the window manager has given the window back its size from
    // `before` it entered the state it is leaving now, in which it was `held` (see BackWait).
    void backWhenGivenBack(QSize held, QSize before);
    // After a new session brought another stream shape: the window takes it at the height it
    // had, inside its screen, never above 1:1 (see refitContentSize); a maximised window once it
    // is restored.
    void fitToNewStreamShape(QSizeF stream);
    // Moves the window's frame the least it takes to lie inside its screen's available area,
    // less what the user placed past that area's edges (placement_): a resize brings back what
    // it pushed past them, and leaves there what the user put there.
    void keepFrameInsideScreen();
    // A resize of the window in a window has settled: a window the user made larger may now
    // reach past the screen's edge (the window manager keeps the picture's shape and grows it
    // from where it stands), so that much is moved back inside. Not while a pointer button is
    // still held: a drag is still going on, and a move then would fight the window manager's.
    void resizeSettled();
    // Whether the window, out of full screen as far as Qt knows, still has the screen's size:
    // the window manager has not given it its windowed frame yet.
    bool coversScreen() const;
    // Asks the window system for full screen `on` (see fullScreenAsked_).
    void askFullScreen(bool on);
    // The window system reported the window's state as `reported`.
    void fullScreenReported(Qt::WindowStates reported);
    // The window is in full screen `fs` as the window manager (or, without one, Qt) has it: the
    // chrome follows, and an ask made meanwhile is made now.
    void fullScreenReached(bool fs);
    // Neither in full screen nor asked for it.
    bool inWindow() const;
    void willEnterFullScreen();
    void didEnterFullScreen();
    void didExitFullScreen();
    // Focus left the window: the window lost activation, is being minimised, or the
    // application was deactivated.
    void resignedKey();
    void minimizeNow();
    // Closes the edge toolbar's panel and drops its pending collapse.
    void collapseEdgePanel();
    // Game mode's motion, read from the pointer devices while the mouse is locked.
    void takeRawMotion();
    QPoint viewCentre() const;
    void stopDetectableRepeat();

    std::shared_ptr<ViewerSession> session_;
    ViewerParams lastGoodParams_;
    uint64_t reconnectGen_ = 0;
    // Ends the handshakes of the newest reconnect request: a newer request or the close.
    std::shared_ptr<ConnectCancel> reconnectCancel_;
    Parts parts_;
    std::unique_ptr<ViewerWindow> window_;
    ViewerView* view_ = nullptr;  // owned by the window
    std::unique_ptr<ContentAspect> aspect_;
    std::unique_ptr<ViewerToolbarController> toolbarController_;
    EdgeChromeView* edgeChrome_ = nullptr;  // owned by the view
    ToastView* toast_ = nullptr;            // owned by the view
    ViewerUIModel uiModel_;
    std::shared_ptr<FrameSink> sink_;
    std::shared_ptr<VideoRenderer> renderer_;
    std::shared_ptr<AudioPlayer> audio_;
    // Generation of the sound output being connected: a connect that finishes for an older one
    // (its session torn down, the window closed) is stopped instead of attached.
    uint64_t audioGen_ = 0;
    std::shared_ptr<platform::ClipboardSync> clipboard_;
    RemoteCursors cursors_;
    KeyCapture keys_;
    PointerCapture pointer_;
    StreamState stream_;
    QTimer viewportTimer_;
    // Full screen as last asked for (or as the window manager went on its own).
    bool wantFullScreen_ = false;
    // The full-screen state the window system was asked for and the window manager has not
    // reported yet. Its reports meanwhile are steps on its way there (openbox reports a maximised
    // window out of the maximised state before it reports it full screen) and are not acted on.
    std::optional<bool> fullScreenAsked_;
    // Left full screen, or restored from maximised with a new shape to take: the window manager
    // tells the window its new state first and gives it back its size from before after that,
    // seconds later on a busy machine. What the window did with the size it still has would be
    // undone, or would keep the state's size (as high as the screen), so backFromFullScreen waits
    // until the window has left the size it `held` in that state, or has the size from `before`
    // (then it has nothing more to wait for: it had that size in that state too, or the window
    // manager answered first).
    struct BackWait {
        QSize held, before;
        bool given(QSize now) const { return now != held || now == before; }
    };
    std::optional<BackWait> back_;
    // The window's size as it last entered full screen, and as it last was maximised.
    QSize sizeBeforeFullScreen_, sizeBeforeMaximised_;
    // The window was maximised when it went full screen, and is to be maximised again once it is
    // back from the full screen it was asked to leave (see toggleFullScreen).
    bool fullScreenFromMaximised_ = false;
    bool maximiseWhenBack_ = false;
    // Brings a resized window back inside its screen once the resize has settled (see
    // resizeSettled).
    QTimer resizeSettled_;
    // How far past its screen's edges the user placed the window.
    WindowPlacement placement_;
    // The stream shape the window was last sized for.
    QSizeF windowShape_;
    QSize lastViewport_{0, 0};
    QTimer statsTimer_;
    // Counter readings at the last statistics tick: video bytes received, pictures painted,
    // frames that came and were never shown.
    struct StatsBase {
        uint64_t timeUs = 0, bytes = 0, shown = 0, skipped = 0;
    } lastStats_;
    std::string lastStatsText_;
    bool visible_ = true;
    bool closed_ = false;
    bool shown_ = false;
    bool isFullscreen_ = false;
    // The picture is shown with bars beside it, the stream's shape not kept (see sizeForStream).
    bool bars_ = false;
    bool minimized_ = false;
    bool gameMode_ = false;
    bool mouseLocked_ = false;
    bool cursorHidden_ = false;
    std::unique_ptr<platform::RawPointerMotion> rawMotion_;
    std::unique_ptr<QSocketNotifier> rawNotifier_;
    bool keyCapture_ = false;
    bool detectableRepeat_ = false;
    bool menuOpen_ = false;
    QMenu* activeMenu_ = nullptr;
    bool startFullscreen_ = false;
    std::optional<std::string> closeReason_;
    // The GUI thread's scheduling before the window raised it.
    std::optional<SchedulerCalls::Saved> guiPriority_;
    QMetaObject::Connection appStateConn_;
    QMetaObject::Connection visibilityConn_;
    QMetaObject::Connection screenConn_;
};

}  // namespace ovrin::viewer

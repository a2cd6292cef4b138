/*
 * Runs a self-renewing chain of ticks on the capture queue: each tick grabs the screen if a grab
 * is due, offers the result to the scheduler, hands on what the scheduler releases and schedules
 * the next tick. Each start and stop raises an epoch; ticks, re-emit retries and restarts carry
 * the epoch they were made under and do nothing once it has passed. A second queue looks for a
 * vanished display and revives the chain. The lock guards shared state but is let go around grabs,
 * waits and callbacks, so a tick checks the epoch again whenever it retakes it.
 */
#include "host/media/screen_capture.h"

#include <cstdio>

#include "base/log.h"
#include "base/thread_priority.h"
#include "host/host_error.h"

namespace ovrin::host {

namespace {

// The Linux form of the original's permission hint: capture needs the X display and MIT-SHM.
constexpr const char* permissionHint =
    "(the X display must open and allow MIT-SHM for the user running ovrin-host)";
// Pause before each look for a vanished display, the first one included.
constexpr uint64_t restartDelayUs = 1'000'000;

std::string yesNo(bool b) {
    return b ? "true" : "false";
}

}  // namespace

std::shared_ptr<ScreenCapture> ScreenCapture::create(FrameFn onFrame) {
    // The display list opens a new connection on each call, so a restart sees the layout as it is
    // then.
    return create(std::move(onFrame), platform::ScreenGrabber::create,
                  []() -> Result<std::vector<platform::Monitor>> {
                      auto source = platform::DisplaySource::create();
                      if (!source) return std::unexpected(source.error());
                      return (*source)->monitors();
                  });
}

std::shared_ptr<ScreenCapture> ScreenCapture::create(FrameFn onFrame, GrabberFactory grabbers,
                                                     DisplaysFn displays) {
    // Shared ownership is required: the queued jobs are made with shared_from_this. The
    // constructor is private, which rules out make_shared.
    return std::shared_ptr<ScreenCapture>(
        new ScreenCapture(std::move(onFrame), std::move(grabbers), std::move(displays)));
}

ScreenCapture::ScreenCapture(FrameFn onFrame, GrabberFactory grabbers, DisplaysFn displays)
    : onFrame_(std::move(onFrame)), grabbers_(std::move(grabbers)), displays_(std::move(displays)) {
    // Grabs run on the capture queue's thread; the encoder waits for them.
    queue_.post([] { (void)raiseThreadPriority(ServiceClass::capture); });
}

ScreenCapture::~ScreenCapture() {
    // Queued work holds this object weakly; stop the threads before the fields go.
    queue_.stop();
    configQueue_.stop();
}

std::vector<platform::Monitor> ScreenCapture::shareableContent() {
    auto list = displays_();
    if (!list)
        throw HostError::capture("display list failed: " + list.error().text() + " " +
                                 permissionHint);
    return std::move(*list);
}

// Opens the grabber between two locked sections, so other calls are not held up by it. The first
// section raises the epoch and drops the old grabber, which ends an earlier session's ticks; the
// second installs the new grabber only if the epoch still stands. When opening fails nothing is
// scheduled, and the caller gets the exception.
void ScreenCapture::start(const platform::Monitor& display, int width, int height, int fps,
                          bool cursorInVideo, bool audio) {
    int hz = usableRefreshHz(display.refreshHz);
    platform::ScreenGrabber::Options opts{display.id, width, height, cursorInVideo};
    uint64_t epoch;
    int f;
    PacingMode mode;
    {
        std::lock_guard g(lock_);
        epoch = ++sessionEpoch_;
        grabber_.reset();
        sched_.start(fps, hz, clock_());
        config_ = opts;
        configured_ = true;
        // Read under the lock for the log line below, since the scheduler may change as soon as
        // the lock is released.
        f = sched_.activeFps();
        mode = sched_.mode();
    }
    auto grabber = grabbers_(opts);
    if (!grabber)
        throw HostError::capture("startCapture failed: " + grabber.error().text() + " " +
                                 permissionHint);
    {
        std::lock_guard g(lock_);
        if (epoch != sessionEpoch_) return;  // stopped meanwhile
        grabber_ = std::move(*grabber);
    }
    log("capture: display " + std::to_string(display.id) + " (" + std::to_string(hz) + "Hz) -> " +
        std::to_string(width) + "x" + std::to_string(height) + " @" + std::to_string(f) +
        "fps I420 pacing=" + std::string(pacingModeName(mode)) +
        ", cursor in video=" + yesNo(cursorInVideo) + ", audio=" + yesNo(audio));
    scheduleTick(epoch, 0);
}

// Queues the next tick and makes it the only valid one by raising tickSeq_. If a tick with seq 7
// is pending and setFps schedules seq 8, number 7 finds the mismatch when it runs and ends without
// rescheduling. The job holds the object weakly, so a pending tick does not keep the capture
// alive.
void ScreenCapture::scheduleTick(uint64_t epoch, uint64_t delayUs) {
    uint64_t seq;
    {
        std::lock_guard g(lock_);
        // One chain of ticks: a newer schedule makes the older pending one end without effect.
        seq = ++tickSeq_;
    }
    queue_.postAfter(
        std::chrono::microseconds(delayUs),
        weakJob(shared_from_this(), [epoch, seq](ScreenCapture& c) { c.tick(epoch, seq); }));
}

void ScreenCapture::tick(uint64_t epoch, uint64_t seq) {
    std::shared_ptr<platform::ScreenGrabber> grabber;
    bool grabDue;
    bool onChange;
    {
        std::lock_guard g(lock_);
        if (epoch != sessionEpoch_ || seq != tickSeq_ || !grabber_) return;
        // The local reference keeps the grabber alive through the grab, even if stop or a new
        // start drops the member meanwhile.
        grabber = grabber_;
        // A tick can also come for a held or refinement frame before the next grab is due; it then
        // skips the grab.
        grabDue = clock_() >= sched_.nextGrabUs();
        onChange = grabber->notifiesChanges();
    }
    bool unchanged = false;
    if (grabDue) {
        uint64_t grabStart = clock_();
        auto grab = grabber->grab();
        std::optional<FrameDelivery> accepted;
        bool logFailure = false;
        uint32_t id = 0;
        {
            std::lock_guard g(lock_);
            // Only the epoch is checked here: if setFps scheduled a newer tick during the grab,
            // this grab's frame is still used, and the tick ends at the next check instead.
            if (epoch != sessionEpoch_) return;
            id = config_.monitorId;
            unchanged = grab.outcome == platform::ScreenGrabber::Outcome::idle;
            // An unchanged screen leaves the next grab allowed at once when the grabber will
            // say when something changes; the frame interval counts from grabs that read it.
            if (!unchanged || !onChange) sched_.grabbed(grabStart, !onChange);
            if (grab.outcome == platform::ScreenGrabber::Outcome::frame) {
                uint64_t now = clock_();
                // The scheduler may accept the frame now or return nothing; one that it held back
                // comes out later through takeDue.
                accepted = sched_.offer(grab.frame, grab.captureUs, grab.captureUs, now);
                if (accepted)
                    delaySampler_.add(now >= accepted->captureUs ? now - accepted->captureUs : 0);
            }
            if (grab.outcome == platform::ScreenGrabber::Outcome::failed) {
                // Only the first failure in a row is logged. A later frame or idle result clears
                // the flag, while a vanished monitor leaves it as it was.
                logFailure = !grabFailing_;
                grabFailing_ = true;
            } else if (grab.outcome != platform::ScreenGrabber::Outcome::monitorGone) {
                grabFailing_ = false;
            }
        }
        if (logFailure)
            log("capture: grabbing display " + std::to_string(id) + " failed; retrying");
        if (grab.outcome == platform::ScreenGrabber::Outcome::monitorGone) {
            // Returning without scheduling ends this chain; the restart begins a new one.
            displayGone(epoch);
            return;
        }
        if (accepted) deliver(*accepted);
    }
    std::optional<FrameDelivery> due, refine;
    uint64_t wait;
    uint64_t changeWait = 0;
    {
        std::lock_guard g(lock_);
        if (epoch != sessionEpoch_ || seq != tickSeq_) return;
        uint64_t now = clock_();
        due = sched_.takeDue(now);
        if (due) delaySampler_.add(now >= due->captureUs ? now - due->captureUs : 0);
        // A refinement is taken only when no held frame is due, so one pass hands on at most one
        // of the two.
        if (!due) refine = sched_.takeRefine(now);
        uint64_t next = sched_.nextWakeUs();
        // A wake time already passed gives 0 rather than wrapping around: next 10,000 and now
        // 4,000 give 6,000 µs, next 3,000 gives 0.
        wait = next > now ? next - now : 0;
        if (unchanged && onChange && !due && !refine) {
            // Nothing to grab until the screen changes: wait for the grabber's word, at most one
            // frame interval (the cursor and the monitor layout are still looked at on that
            // clock) and never past a held or refinement frame's time.
            changeWait = sched_.grabIntervalUs();
            // With a grab interval of 16,667 µs and a held frame due in 5,000 µs, the wait is cut
            // to 5,000 µs.
            if (auto t = sched_.nextTimedUs())
                changeWait = std::min(changeWait, *t > now ? *t - now : 0);
        }
    }
    if (due) deliver(*due);
    if (refine) deliver(*refine);
    if (changeWait > 0) {
        (void)grabber->waitForChange(changeWait);
        std::lock_guard g(lock_);
        if (epoch != sessionEpoch_ || seq != tickSeq_) return;
        // Whether a change, an interrupt or the time limit ended the wait, the next tick looks at
        // the screen at once.
        wait = 0;
    }
    scheduleTick(epoch, wait);
}

// Copies the grabber out under the lock and interrupts it outside, so the woken tick can take the
// lock straight away.
void ScreenCapture::wakeGrabber() {
    std::shared_ptr<platform::ScreenGrabber> grabber;
    {
        std::lock_guard g(lock_);
        grabber = grabber_;
    }
    if (grabber) grabber->interruptWait();
}

void ScreenCapture::deliver(const FrameDelivery& d) {
    if (onFrame_) onFrame_(d.frame, d.ptsUs, d.captureUs);
}

void ScreenCapture::setFps(int n) {
    uint64_t epoch;
    bool reschedule;
    {
        std::lock_guard g(lock_);
        // Without a grabber the new rate is only stored in the scheduler; there is no chain of
        // ticks to hurry.
        reschedule = sched_.setFps(n, clock_()) && grabber_ != nullptr;
        epoch = sessionEpoch_;
    }
    // The new cadence starts now rather than after the old interval.
    if (reschedule) {
        // Schedule first, then wake: the interrupted tick then sees the newer seq and ends,
        // leaving the queue to the new tick.
        scheduleTick(epoch, 0);
        wakeGrabber();
    }
}

void ScreenCapture::resize(int width, int height) {
    {
        std::lock_guard g(lock_);
        sched_.resize();
        // Kept in the config as well, so that a restart after the display was gone opens the
        // grabber at the new size.
        config_.width = width;
        config_.height = height;
    }
    // The grabber belongs to the capture queue.
    queue_.post(weakJob(shared_from_this(), [width, height](ScreenCapture& c) {
        std::shared_ptr<platform::ScreenGrabber> grabber;
        {
            std::lock_guard g(c.lock_);
            grabber = c.grabber_;
        }
        if (grabber) grabber->resize(width, height);
    }));
    wakeGrabber();
}

// Asks the scheduler whether the last frame may go out again. It either goes out now, through the
// capture queue like other frames, or is tried once more after a delay; with another answer, or
// without a grabber, nothing happens.
void ScreenCapture::reemitLastFrame(uint64_t idleUs) {
    FrameDelivery d;
    CaptureScheduler::Reemit action;
    uint64_t epoch;
    {
        std::lock_guard g(lock_);
        if (!grabber_) return;
        action = sched_.requestReemit(idleUs, clock_(), d);
        epoch = sessionEpoch_;
    }
    auto self = shared_from_this();
    if (action == CaptureScheduler::Reemit::now) {
        queue_.post(weakJob(self, [d](ScreenCapture& c) { c.deliver(d); }));
        wakeGrabber();
    } else if (action == CaptureScheduler::Reemit::retryLater) {
        queue_.postAfter(std::chrono::microseconds(reemitRetryDelayUs),
                         weakJob(self, [epoch, idleUs](ScreenCapture& c) {
                             std::optional<FrameDelivery> again;
                             {
                                 std::lock_guard g(c.lock_);
                                 // A stop or new start since the request cancels the retry.
                                 if (epoch != c.sessionEpoch_) return;
                                 // Without a running grabber there is no last frame: nothing goes
                                 // out.
                                 again = c.sched_.retryReemit(idleUs, c.clock_());
                             }
                             if (again) c.deliver(*again);
                         }));
    }
}

// Raising the epoch disarms queued ticks, retries and restarts in one step. The grabber is moved
// out under the lock and interrupted outside it, so a tick parked in a wait returns soon; if that
// tick still holds a reference, the grabber closes when it lets go.
void ScreenCapture::stop() {
    std::shared_ptr<platform::ScreenGrabber> grabber;
    {
        std::lock_guard g(lock_);
        ++sessionEpoch_;
        grabber = std::move(grabber_);
        sched_.stop();
        configured_ = false;
    }
    if (grabber) grabber->interruptWait();
    grabber.reset();
    // Let a grab in flight finish, but never wait on a hung X server for long, nor at all on
    // a grab parked on a server that went away.
    queue_.drainWithin(std::chrono::seconds(2));
}

// Turns a running capture into a waiting one. The epoch stays the same because the session goes
// on: a later stop still cancels the restart, while the missing grabber makes pending ticks end.
void ScreenCapture::displayGone(uint64_t epoch) {
    uint32_t id;
    {
        std::lock_guard g(lock_);
        if (epoch != sessionEpoch_ || !grabber_) return;
        grabber_.reset();
        sched_.restart(sched_.displayHz(), clock_());
        id = config_.monitorId;
    }
    log("capture stopped: display " + std::to_string(id) +
        " left the screen layout; starting again once the display is back");
    // The start time is passed along through all attempts, so the final log line can tell the
    // whole outage.
    scheduleRestart(epoch, clock_(), 1);
}

void ScreenCapture::scheduleRestart(uint64_t epoch, uint64_t startUs, uint64_t attempt) {
    configQueue_.postAfter(std::chrono::microseconds(restartDelayUs),
                           weakJob(shared_from_this(), [epoch, startUs, attempt](ScreenCapture& c) {
                               c.restartWhenDisplayReturns(epoch, startUs, attempt);
                           }));
}

// One attempt to resume, run on the config queue. A missing display, an unreadable display list
// and a grabber that does not open all lead to another attempt a second later, without limit,
// until the epoch changes.
void ScreenCapture::restartWhenDisplayReturns(uint64_t epoch, uint64_t startUs, uint64_t attempt) {
    platform::ScreenGrabber::Options opts;
    int f;
    {
        std::lock_guard g(lock_);
        if (epoch != sessionEpoch_ || grabber_ || !configured_) return;
        opts = config_;
        f = sched_.activeFps();
    }
    // Logs attempts 1, 60, 120 and so on, which is about one line a minute while the display stays
    // away.
    bool noisy = attempt == 1 || attempt % 60 == 0;
    std::optional<platform::Monitor> found;
    if (auto list = displays_()) {
        for (auto& m : *list)
            if (m.id == opts.monitorId) {
                found = m;
                break;
            }
    }
    if (!found) {
        if (noisy)
            log("capture: waiting for display " + std::to_string(opts.monitorId) + " to come back");
        scheduleRestart(epoch, startUs, attempt + 1);
        return;
    }
    auto grabber = grabbers_(opts);
    if (!grabber) {
        if (noisy) log("capture: restart failed: " + grabber.error().text());
        scheduleRestart(epoch, startUs, attempt + 1);
        return;
    }
    std::shared_ptr<const std::function<void()>> resumed;
    {
        std::lock_guard g(lock_);
        // The session may have been stopped or started anew while the grabber was opening; the
        // fresh one is then discarded.
        if (epoch != sessionEpoch_ || grabber_) return;
        grabber_ = std::move(*grabber);
        // The display may come back with another refresh rate, so the scheduler is given the one
        // just read.
        sched_.restart(found->refreshHz, clock_());
        resumed = onResumed_;
    }
    char line[160];
    std::snprintf(line, sizeof line, "capture: running again after %.1f s (%dx%d @%dfps)",
                  static_cast<double>(clock_() - startUs) / 1e6, opts.width, opts.height, f);
    log(line);
    scheduleTick(epoch, 0);
    // Called after the lock is released, so the callback may call back into this object.
    if (resumed && *resumed) (*resumed)();
}

void ScreenCapture::setRefineStill(bool on) {
    std::lock_guard g(lock_);
    sched_.setRefineStill(on);
}

void ScreenCapture::setOnResumed(std::function<void()> fn) {
    // The function is held through a shared pointer, so a restart can copy it cheaply under the
    // lock and call it safely even if it is replaced meanwhile.
    auto p = std::make_shared<const std::function<void()>>(std::move(fn));
    std::lock_guard g(lock_);
    onResumed_ = std::move(p);
}

StageSummary ScreenCapture::takeDelaySummary() {
    std::lock_guard g(lock_);
    return delaySampler_.takeSummary();
}

int64_t ScreenCapture::takeRefineCount() {
    std::lock_guard g(lock_);
    return sched_.takeRefineCount();
}

// False also while the capture waits for its display to come back, although the session has not
// been stopped.
bool ScreenCapture::running() const {
    std::lock_guard g(lock_);
    return grabber_ != nullptr;
}

}  // namespace ovrin::host

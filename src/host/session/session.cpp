#include "host/session/session.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "base/clock.h"
#include "base/log.h"
#include "base/process_exit.h"
#include "base/thread_name.h"
#include "host/host_error.h"
#include "host/transport/control_server.h"
#include "host/transport/telemetry_log.h"
#include "platform/display_server.h"

namespace ovrin::host {

using wire::ControlMessageType;
using wire::HelloAckStatus;

std::optional<std::thread> startThread(std::function<void()> body) {
    try {
        return std::thread(std::move(body));
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

// --- ControlWriter ------------------------------------------------------------------------

ControlWriter::ControlWriter(Fd fd, std::string peer, SessionLimits limits, ThreadStarter threads)
    : peer_(std::move(peer)),
      limits_(limits),
      threads_(std::move(threads)),
      fdNum_(fd.get()),
      fd_(std::move(fd)) {}

ControlWriter::~ControlWriter() {
    finish();
}

bool ControlWriter::writeFrame(const Bytes& frame) {
    std::lock_guard w(writeMu_);
    {
        std::lock_guard f(fdMu_);
        if (dead_ || !fd_) return false;
    }
    IoStatus s = sendAll(fdNum_, frame, static_cast<int>(limits_.writeTimeout.count()));
    if (s == IoStatus::ok) return true;
    // Part of the frame may be out: nothing else may follow it on this connection.
    fail(s == IoStatus::timeout ? "write timed out" : "write failed");
    return false;
}

void ControlWriter::fail(const char* why) {
    {
        std::lock_guard f(fdMu_);
        if (dead_) return;
        dead_ = true;
        if (fd_) ::shutdown(fdNum_, SHUT_RDWR);
    }
    log(std::string("host: control channel to ") + peer_ + ": " + why + ", closing");
    queueCv_.notify_all();
}

bool ControlWriter::send(uint8_t type, ByteSpan payload) {
    auto frame = wire::controlFrame(type, payload);
    if (!frame) return false;
    return writeFrame(*frame);
}

bool ControlWriter::queue(uint8_t type, ByteSpan payload) {
    auto frame = wire::controlFrame(type, payload);
    if (!frame) return false;
    {
        std::lock_guard f(fdMu_);
        if (dead_) return false;
    }
    bool overflow = false;
    {
        std::lock_guard q(queueMu_);
        if (stopping_) return false;
        if (queuedBytes_ + frame->size() > limits_.maxQueuedBytes) {
            overflow = true;
            queued_.clear();
            queuedBytes_ = 0;
        } else {
            queuedBytes_ += frame->size();
            queued_.push_back(std::move(*frame));
        }
    }
    // A viewer that stops reading must not hold the caller or grow memory without end.
    if (overflow) {
        fail("send queue full");
        return false;
    }
    queueCv_.notify_one();
    return true;
}

bool ControlWriter::startThread() {
    std::lock_guard q(queueMu_);
    if (thread_.joinable()) return true;
    if (stopping_) return false;
    auto t = threads_([this] { run(); });
    if (!t) return false;
    thread_ = std::move(*t);
    return true;
}

void ControlWriter::open() {
    {
        std::lock_guard q(queueMu_);
        if (open_ || stopping_) return;
        open_ = true;
    }
    queueCv_.notify_all();
}

void ControlWriter::run() {
    setThreadName("ovrin.session.tx");
    std::unique_lock q(queueMu_);
    while (true) {
        queueCv_.wait(q, [this] { return stopping_ || (open_ && !queued_.empty()); });
        if (stopping_) return;
        Bytes frame = std::move(queued_.front());
        queued_.pop_front();
        queuedBytes_ -= frame.size();
        q.unlock();
        bool ok = writeFrame(frame);
        q.lock();
        if (!ok) {
            queued_.clear();
            queuedBytes_ = 0;
        }
    }
}

void ControlWriter::shutdown() {
    std::lock_guard f(fdMu_);
    if (dead_) return;
    dead_ = true;
    if (fd_) ::shutdown(fdNum_, SHUT_RDWR);
}

void ControlWriter::finish() {
    {
        std::lock_guard q(queueMu_);
        stopping_ = true;
        queued_.clear();
        queuedBytes_ = 0;
    }
    queueCv_.notify_all();
    shutdown();
    if (thread_.joinable()) thread_.join();
    std::lock_guard w(writeMu_);
    std::lock_guard f(fdMu_);
    fd_.reset();
}

// --- Session ------------------------------------------------------------------------------

namespace {

// The sessions of the process that have not ended yet. Never destroyed: a session's thread may
// end while the process exits.
struct AliveSessions {
    std::mutex mu;
    std::condition_variable ended;
    size_t count = 0;
    // Closes still telling their viewer and the telemetry of the end. That needs no X server,
    // so even with the X server gone the process waits for them.
    size_t telling = 0;
};

AliveSessions& aliveSessions() {
    static auto* alive = [] {
        auto* a = new AliveSessions();
        // A session's teardown parked on an X server that went away never ends: its waiters
        // learn of the loss instead.
        platform::wakeWhenDisplayServerLost([a] {
            std::lock_guard l(a->mu);
            a->ended.notify_all();
        });
        return a;
    }();
    return *alive;
}

// One more or one fewer in one of the counts; its waiters are woken when it comes to none.
void countIn(size_t AliveSessions::*count, bool more) {
    AliveSessions& a = aliveSessions();
    std::lock_guard l(a.mu);
    size_t& n = a.*count;
    if (more)
        ++n;
    else if (--n == 0)
        a.ended.notify_all();
}

}  // namespace

Session::Alive::Alive() {
    countIn(&AliveSessions::count, true);
}

Session::Alive::~Alive() {
    countIn(&AliveSessions::count, false);
}

Session::Telling::Telling() {
    countIn(&AliveSessions::telling, true);
}

Session::Telling::~Telling() {
    countIn(&AliveSessions::telling, false);
}

bool Session::waitAllEnded(std::chrono::steady_clock::time_point until) {
    AliveSessions& a = aliveSessions();
    std::unique_lock l(a.mu);
    a.ended.wait_until(l, until, [&] {
        return a.count == 0 || (a.telling == 0 && platform::displayServerKnownLost());
    });
    return a.count == 0;
}

void Session::waitAllTold() {
    AliveSessions& a = aliveSessions();
    std::unique_lock l(a.mu);
    // Each close's telling is bounded by its own sends; the exit's bound is the backstop.
    const auto until = exitDeadline();
    if (until == std::chrono::steady_clock::time_point::max())
        a.ended.wait(l, [&] { return a.telling == 0; });
    else
        a.ended.wait_until(l, until, [&] { return a.telling == 0; });
}

static uint32_t drawToken() {
    std::random_device rd;
    std::uniform_int_distribution<uint32_t> dist(1, 0xFFFFFFFFu);
    return dist(rd);
}

Session::Session(Fd fd, uint32_t peerIP, Shared shared)
    : shared_(std::move(shared)),
      peerIP_(peerIP),
      peer_(ipv4Text(peerIP)),
      token_(drawToken()),
      writer_(std::move(fd), peer_, shared_.limits, shared_.threads) {}

std::shared_ptr<Session> Session::create(Fd fd, uint32_t peerIP, Shared shared) {
    return std::shared_ptr<Session>(new Session(std::move(fd), peerIP, std::move(shared)));
}

bool Session::started() const {
    std::lock_guard l(stateMu_);
    return started_;
}

bool Session::stopped() const {
    std::lock_guard l(stateMu_);
    return stopped_;
}

bool Session::sendMessage(ControlMessageType type, ByteSpan payload) {
    return writer_.send(static_cast<uint8_t>(type), payload);
}

bool Session::queueMessage(ControlMessageType type, ByteSpan payload) {
    return writer_.queue(static_cast<uint8_t>(type), payload);
}

void Session::refuse(HelloAckStatus status) {
    wire::HelloAck ack;
    ack.status = static_cast<uint8_t>(status);
    sendMessage(ControlMessageType::HelloAck, ack.encode());
}

void Session::run() {
    const bool started = handshake();
    {
        std::lock_guard l(stateMu_);
        handshaking_ = false;
    }
    if (auto server = shared_.server.lock()) server->handshakeEnded(this);
    if (started) {
        while (true) {
            wire::ControlRead r = wire::readControlMessage(writer_.fd());
            if (r.status != wire::ReadStatus::ok) break;
            std::shared_ptr<SessionPipeline> pipeline;
            {
                std::lock_guard l(stateMu_);
                pipeline = pipeline_;
            }
            if (pipeline) pipeline->handleMessage(r.message.type, r.message.payload);
        }
    }
    close("connection closed", 0);
    // Reads are over: only now may the descriptor number be given back.
    writer_.finish();
}

static std::string boolText(bool b) {
    return b ? "true" : "false";
}

bool Session::handshake() {
    uint64_t deadline =
        monotonicUs() + static_cast<uint64_t>(shared_.limits.helloTimeout.count()) * 1000;
    wire::ControlRead first = wire::readControlMessage(writer_.fd(), deadline);
    if (first.status != wire::ReadStatus::ok) return false;
    if (auto server = shared_.server.lock(); server && !server->helloArrived(this)) return false;
    if (first.message.type != static_cast<uint8_t>(ControlMessageType::Hello)) return false;
    auto version = wire::Hello::peekVersion(first.message.payload);
    if (!version) return false;
    if (*version != wire::protocolVersion) {
        const std::string line = "client protocol v" + std::to_string(*version) + ", host v" +
                                 std::to_string(wire::protocolVersion) + ": rejected";
        if (auto server = shared_.server.lock())
            server->logRepeated("protocol version rejected", peerIP_, line);
        else
            log(line);
        refuse(HelloAckStatus::versionMismatch);
        return false;
    }
    auto hello = wire::Hello::decode(first.message.payload);
    if (!hello) return false;

    // Without the control server the host is going away: nothing was compared, and the
    // connection ends without a reply.
    auto server = shared_.server.lock();
    if (!server) return false;
    const auto check = server->checkPassword(this, writer_.fd(), peerIP_, hello->password);
    if (check == ControlServer::PasswordCheck::dropped) return false;
    if (check == ControlServer::PasswordCheck::throttled) {
        // Nothing was compared, so "wrong password" would be false, and no HelloAck status
        // says "try later" (the others tell the viewer to check the password, its version or
        // the host's screen-recording permission). A connection closed without a reply is what
        // a viewer shows as "no answer from the host, or the connection was closed": true,
        // and it sends the user to try again.
        server->logRepeated(
            "password attempt throttled", peerIP_,
            "password attempt from " + peer_ + " throttled: refused without checking");
        return false;
    }
    if (check != ControlServer::PasswordCheck::match) {
        server->logRepeated("wrong password", peerIP_, "wrong password from " + peer_);
        refuse(HelloAckStatus::wrongPassword);
        return false;
    }
    if (!writer_.startThread()) {
        log("host: session for " + peer_ + " refused: no thread could be started for it");
        refuse(HelloAckStatus::startFailed);
        return false;
    }

    auto replaced = server->makeCurrent(shared_from_this());
    server.reset();
    if (!replaced) {
        log("host: session for " + peer_ + " refused: not accepting connections");
        // Hosting went off during the password wait: the viewer is told so, as one whose
        // session was ended here.
        const std::vector<wire::DisplayInfo> displays = shared_.env->listDisplays();
        if (displays.empty())
            refuse(HelloAckStatus::startFailed);
        else
            answerEnded(standInAck(requestFor(*hello, displays, shared_.opts), displays),
                        static_cast<uint8_t>(wire::ByeReason::hostDisconnected));
        return false;
    }
    std::shared_ptr<Session> old = std::move(*replaced);
    if (old && old.get() != this) old->close("replaced by new connection", 1);
    old.reset();

    std::vector<wire::DisplayInfo> displays = shared_.env->listDisplays();
    if (displays.empty()) {
        refuse(HelloAckStatus::startFailed);
        return false;
    }
    const StartRequest req = requestFor(*hello, displays, shared_.opts);

    bool closedDuringStart = false;
    auto result = startPipeline(req, closedDuringStart);
    if (!result) {
        // Answered outside the start lock: the answer may wait for the viewer to close, and the
        // session that replaced this one starts meanwhile.
        if (closedDuringStart) answerClosed(standInAck(req, displays));
        return false;
    }
    if (result->audioPending) {
        // Outside the start lock: a sound server that does not answer holds up this session
        // alone, and only up to the connect limit.
        std::shared_ptr<SessionPipeline> pipeline;
        {
            std::lock_guard l(stateMu_);
            pipeline = pipeline_;
        }
        const AudioStart audio = pipeline ? pipeline->connectAudio() : AudioStart{};
        result->audio = audio.on;
        result->audioOff = audio.whyOff;
        // Replaced meanwhile: its close stopped the pipeline; the viewer still gets an answer.
        bool closedMeanwhile;
        {
            std::lock_guard l(stateMu_);
            closedMeanwhile = stopped_;
        }
        if (closedMeanwhile) {
            answerClosed(standInAck(req, displays));
            return false;
        }
    }

    wire::HelloAck ack = standInAck(req, displays);
    ack.width = static_cast<uint16_t>(std::clamp<int64_t>(result->width, 0, 0xFFFF));
    ack.height = static_cast<uint16_t>(std::clamp<int64_t>(result->height, 0, 0xFFFF));
    ack.fps = static_cast<uint16_t>(std::clamp<int64_t>(result->fps, 0, 0xFFFF));
    ack.kbps = static_cast<uint32_t>(std::clamp<int64_t>(result->kbps, 0, 0xFFFFFFFF));
    // The audio bit says what the session sends, not what was asked for.
    ack.flags =
        result->audio ? req.flags : static_cast<uint8_t>(req.flags & ~wire::HelloFlags::audio);
    sendMessage(ControlMessageType::HelloAck, ack.encode());
    if (req.telemetry)
        sendMessage(ControlMessageType::RateUpdate,
                    wire::rateUpdatePayload(static_cast<uint8_t>(wire::RateUpdateReason::init),
                                            ack.fps, ack.kbps, result->revision));
    // Cursor shapes and clipboard text queued by the pipeline follow the handshake, never
    // precede it.
    writer_.open();

    std::function<void()> release = shared_.env->acquireHolds(writer_.fd(), peer_);
    bool closedMeanwhile;
    {
        std::lock_guard l(stateMu_);
        started_ = true;
        closedMeanwhile = stopped_;
        if (!closedMeanwhile) releaseHolds_ = std::move(release);
    }
    if (closedMeanwhile) {
        if (release) release();
        answerClosed(std::nullopt);
        return false;
    }

    std::string codec = req.hevc ? "HEVC" : "H.264";
    log("session started for " + peer_ + ": " + req.display.name + " " +
        std::to_string(result->width) + "x" + std::to_string(result->height) + "@" +
        std::to_string(result->fps) + "fps (cap " + std::to_string(req.fps) + ") " +
        std::to_string(result->kbps) + "kbps (cap " + std::to_string(req.kbps) + ") " + codec +
        " audio=" + boolText(result->audio) +
        (result->audioOff.empty() ? "" : " (" + result->audioOff + ")") +
        " clipboard=" + boolText(req.flags & wire::HelloFlags::clipboard) +
        " telemetry=" + boolText(req.telemetry));
    if (shared_.telemetry)
        shared_.telemetry->log({{"event", "session_start"},
                                {"peer", peer_},
                                {"display", req.display.name},
                                {"width", result->width},
                                {"height", result->height},
                                {"codec", req.hevc ? "HEVC" : "H264"},
                                {"negotiated_fps", req.fps},
                                {"negotiated_kbps", req.kbps},
                                {"target_fps", result->fps},
                                {"target_kbps", result->kbps},
                                {"telemetry_enabled", req.telemetry}});
    if (auto s = shared_.server.lock()) {
        SessionStatus st{peer_,        result->width, result->height,   result->fps,
                         result->kbps, req.hevc,      req.display.name, result->audio};
        s->reportStatus(this, std::move(st));
    }
    return true;
}

std::optional<StartResult> Session::startPipeline(const StartRequest& request, bool& closed) {
    PipelineContext ctx{token_,           peerIP_,           shared_.opts,
                        weak_from_this(), shared_.telemetry, shared_.server};
    std::lock_guard serial(*shared_.startMutex);
    // Replaced while waiting for an older session's start: build nothing at all.
    bool closedBefore;
    {
        std::lock_guard l(stateMu_);
        closedBefore = stopped_;
        starting_ = !stopped_;
    }
    if (closedBefore) {
        closed = true;
        return std::nullopt;
    }
    std::shared_ptr<SessionPipeline> pipeline;
    std::optional<StartResult> result;
    std::string error;
    try {
        pipeline = shared_.env->createPipeline(ctx);
        if (!pipeline) throw HostError::capture("no pipeline");
        {
            std::lock_guard l(stateMu_);
            pipeline_ = pipeline;
        }
        result = pipeline->start(request);
    } catch (const std::exception& e) {
        error = e.what();
    }
    bool closedMeanwhile;
    {
        std::lock_guard l(stateMu_);
        starting_ = false;
        closedMeanwhile = stopped_;
        if (closedMeanwhile) pipeline_.reset();
    }
    if (closedMeanwhile) {
        // close() left the teardown to this thread; finish it before a successor may start.
        if (pipeline) pipeline->stop();
        closed = true;
        return std::nullopt;
    }
    if (!result) {
        log("failed to start: " + error);
        refuse(HelloAckStatus::startFailed);
        // Tear down what the failed start left (its UDP session) before a successor starts.
        close("connection closed", 0);
        return std::nullopt;
    }
    return result;
}

StartRequest Session::requestFor(const wire::Hello& hello,
                                 const std::vector<wire::DisplayInfo>& displays,
                                 const HostOptions& opts) {
    StartRequest req;
    req.requestedWidth = hello.width;
    req.requestedHeight = hello.height;
    req.requestedFps = hello.fps;
    req.fps = std::max<int64_t>(10, std::min<int64_t>(hello.fps, opts.maxFps));
    req.kbps = std::max<int64_t>(2000, std::min<int64_t>(hello.kbps, opts.maxBitrateKbps));
    req.hevc = hello.hevc == 1;
    req.flags = hello.flags & 0x0F;
    req.telemetry = hello.flags & wire::HelloFlags::telemetry;
    auto chosen = std::find_if(displays.begin(), displays.end(),
                               [&](const wire::DisplayInfo& d) { return d.id == hello.displayId; });
    if (chosen == displays.end())
        chosen = std::find_if(displays.begin(), displays.end(),
                              [](const wire::DisplayInfo& d) { return d.isMain; });
    if (chosen == displays.end()) chosen = displays.begin();
    if (chosen != displays.end()) req.display = *chosen;
    return req;
}

wire::HelloAck Session::standInAck(const StartRequest& req,
                                   const std::vector<wire::DisplayInfo>& displays) const {
    wire::HelloAck ack;
    ack.status = static_cast<uint8_t>(HelloAckStatus::ok);
    ack.token = token_;
    ack.udpPort = shared_.env->udpPort();
    // The display's own size, even, as a stream that never started would have had it at most.
    ack.width = static_cast<uint16_t>(std::clamp<int64_t>(req.display.pixelWidth, 2, 0xFFFE) & ~1);
    ack.height =
        static_cast<uint16_t>(std::clamp<int64_t>(req.display.pixelHeight, 2, 0xFFFE) & ~1);
    ack.fps = static_cast<uint16_t>(std::clamp<int64_t>(req.fps, 0, 0xFFFF));
    ack.kbps = static_cast<uint32_t>(std::clamp<int64_t>(req.kbps, 0, 0xFFFFFFFF));
    ack.hevc = req.hevc ? 1 : 0;
    ack.flags = static_cast<uint8_t>(req.flags & ~wire::HelloFlags::audio);
    ack.displayId = req.display.id;
    ack.displays = displays;
    ack.hostName = shared_.env->hostName();
    ack.hostOS = wire::HostOS::linux_;
    return ack;
}

void Session::answerEnded(const wire::HelloAck& standIn, uint8_t bye) {
    // No HelloAck status says "ended": status 3 would send the user to check the host's capture
    // permission. A session that ended at once says why the way every client already reads.
    sendMessage(ControlMessageType::HelloAck, standIn.encode());
    if (!sendMessage(ControlMessageType::Bye, ByteSpan(&bye, 1))) return;
    // The HelloAck, the Bye and the end of the stream would reach the client together, and a
    // client that names the end by the last of them it takes at once (earlier headless clients
    // did) would name the end of the stream. So the client, which ends on the Bye, closes
    // first; the viewer engine keeps reading after a Bye, and the bound ends its wait.
    const uint64_t until =
        monotonicUs() + static_cast<uint64_t>(shared_.limits.byeLinger.count()) * 1000;
    const int fd = writer_.fd();
    char discard[512];
    for (uint64_t now = monotonicUs(); now < until; now = monotonicUs()) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>((until - now + 999) / 1000));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        const ssize_t n = ::recv(fd, discard, sizeof discard, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
}

void Session::answerClosed(const std::optional<wire::HelloAck>& standIn) {
    uint8_t bye;
    std::string reason;
    {
        std::lock_guard l(stateMu_);
        bye = closedBye_;
        reason = closedReason_;
    }
    log("host: session for " + peer_ + " closed before it started: " + reason);
    // Without an answer the viewer would wait for its HelloAck until it gives up, and then
    // blame the network.
    if (!standIn) {
        if (bye != 0) sendMessage(ControlMessageType::Bye, ByteSpan(&bye, 1));
    } else if (bye != 0) {
        answerEnded(*standIn, bye);
    } else {
        refuse(HelloAckStatus::startFailed);
    }
}

void Session::dropSilent() {
    writer_.shutdown();
}

// How long a Bye may take to leave before the process exits and closes its socket: 2 s, within
// the exit's own bound.
static int byeLeavesWithinMs() {
    return static_cast<int>(std::min<int64_t>(exitTimeLeft().count(), 2000));
}

void Session::sayGoodbye(const std::string& reason, uint8_t byeCode) {
    bool wasStarted;
    std::optional<Telling> telling;
    {
        std::unique_lock l(stateMu_);
        if (stopped_) {
            // A close on another thread is telling the viewer: the caller exits next, so it
            // waits until that is done.
            l.unlock();
            waitAllTold();
            return;
        }
        stopped_ = true;
        telling.emplace();
        wasStarted = started_;
    }
    // The process exits next: the Bye must have left before its socket is closed.
    if (wasStarted && sendMessage(ControlMessageType::Bye, ByteSpan(&byeCode, 1)))
        (void)waitSent(writer_.fd(), byeLeavesWithinMs());
    writer_.shutdown();
    if (!wasStarted) return;
    // Writing the record needs no X connection.
    if (shared_.telemetry) {
        shared_.telemetry->log({{"event", "session_end"}, {"reason", reason}});
        shared_.telemetry->flush();
    }
    log("session ended (" + reason + ")");
}

void Session::close(const std::string& reason, uint8_t byeCode) {
    if (auto closing = tellEnd(reason, byeCode)) tearDown(std::move(*closing));
}

std::optional<Session::Closing> Session::tellEnd(const std::string& reason, uint8_t byeCode) {
    Closing c;
    bool answerLater;
    std::optional<Telling> telling;
    {
        std::lock_guard l(stateMu_);
        if (stopped_) return std::nullopt;
        stopped_ = true;
        telling.emplace();
        c.wasStarted = started_;
        // Replaced or switched off before its start was through: the session thread answers
        // the viewer (a refusal or this Bye) and then closes the socket.
        answerLater = !started_ && handshaking_;
        closedBye_ = byeCode;
        closedReason_ = reason;
        // A start still running owns the pipeline; the session thread stops it when it returns.
        if (!starting_) c.pipeline = std::move(pipeline_);
        pipeline_.reset();
        c.release = std::move(releaseHolds_);
        releaseHolds_ = nullptr;
    }
    c.reason = reason;
    // The viewer is told and the end recorded before the teardown, which needs the X server:
    // at a logout that server may be gone or stop answering, and the process ends meanwhile.
    if (byeCode != 0 && c.wasStarted) {
        uint8_t code = byeCode;
        // A process that is ending closes the socket soon: the Bye must have left by then.
        if (sendMessage(ControlMessageType::Bye, ByteSpan(&code, 1)) &&
            exitDeadline() != std::chrono::steady_clock::time_point::max())
            (void)waitSent(writer_.fd(), byeLeavesWithinMs());
    }
    if (!answerLater) writer_.shutdown();
    if (c.wasStarted && shared_.telemetry) {
        shared_.telemetry->log({{"event", "session_end"}, {"reason", reason}});
        shared_.telemetry->flush();
    }
    return c;
}

void Session::tearDown(Closing c) {
    if (c.pipeline) c.pipeline->stop();
    // Released before the session is reported over, not when this function returns: whoever
    // acts on "no session" (a new session, the program's exit) must find its X connections,
    // capture and encoder already gone, not still closing on this thread.
    c.pipeline.reset();
    if (c.release) c.release();
    c.release = nullptr;
    // Also for a current session that never started (a replacement whose start failed), so the
    // application stops showing the peer it replaced.
    if (auto s = shared_.server.lock()) s->reportStatus(this, std::nullopt);
    if (c.wasStarted) log("session ended (" + c.reason + ")");
}

}  // namespace ovrin::host

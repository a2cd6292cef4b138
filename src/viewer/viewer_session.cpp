/*
 * Connects to a remote-display host and runs the session that follows. ViewerSession::connect
 * resolves the name, opens TCP, trades Hello for HelloAck and returns an idle session; start then
 * gives each socket its receive thread. Control messages become events, while datagrams feed the
 * reassembler, whose decisions return through Sink as frames, Nacks and counts. Outgoing control
 * messages are written by one serial queue, and datagrams are sent directly under mu_. Shutting
 * down the TCP socket ends a running session: the TCP loop sets stopped_, which the UDP loop
 * polls. mu_ and cbMu_ are never held together.
 */
#include "viewer/viewer_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/thread_name.h"
#include "base/thread_priority.h"
#include "base/utf8.h"
#include "core/headless.h"
#include "core/host_messages.h"
#include "wire/control.h"
#include "wire/media.h"

namespace ovrin::viewer {

namespace {

using wire::ControlMessageType;
using wire::MediaKind;

// Saturated a − b for the monotonic clock.
uint64_t since(uint64_t now, uint64_t then) {
    // Unsigned subtraction would wrap: since(9, 5) is 4, but since(5, 9) gives 0 rather than a
    // value near 2^64, which handlePong would pass on to the loss timers.
    return now >= then ? now - then : 0;
}

// Non-blocking connect bounded by poll; the socket is blocking again on success.
void connectWithTimeout(int fd, const sockaddr_in& addr, std::chrono::milliseconds timeout,
                        const std::string& desc) {
    // The result is an errno value, with 0 for success, so the text is chosen from err and not
    // from the global errno.
    int err = connectWithin(fd, addr, static_cast<int>(timeout.count()));
    if (err == ETIMEDOUT)
        throw ViewerError("连接 " + desc + " 超时（对方没开被控端，或被防火墙拦住）");
    if (err == ECONNREFUSED) throw ViewerError("无法连接 " + desc + "：" + "对方没有运行被控端");
    if (err != 0) throw ViewerError("无法连接 " + desc + "：" + std::strerror(err));
}

ViewerInfo infoFromAck(const wire::HelloAck& ack) {
    ViewerInfo i;
    i.token = ack.token;
    i.udpPort = ack.udpPort;
    i.width = ack.width;
    i.height = ack.height;
    i.fps = ack.fps;
    i.kbps = ack.kbps;
    // Only the value 1 means HEVC; any other value reads as not HEVC.
    i.hevc = ack.hevc == 1;
    i.audio = ack.flags & wire::HelloFlags::audio;
    i.clipboard = ack.flags & wire::HelloFlags::clipboard;
    i.telemetry = ack.flags & wire::HelloFlags::telemetry;
    i.displayId = ack.displayId;
    for (const auto& d : ack.displays)
        i.displays.push_back({d.id, d.pixelWidth, d.pixelHeight, d.isMain, d.name});
    i.hostName = ack.hostName;
    i.hostOS = ack.hostOS;
    return i;
}

}  // namespace

// The socket is shut down while mu_ is held, because detach clears fd_ under the same lock before
// the descriptor is closed. The lookup is moved out and abandoned after the lock is released, so
// abandon never runs with mu_ held, and a second cancel finds no lookup left to abandon.
void ConnectCancel::cancel() {
    std::shared_ptr<NameLookup> lookup;
    {
        std::lock_guard lk(mu_);
        // Nothing resets this flag, so one ConnectCancel serves one connect: after a cancel, both
        // attach overloads refuse.
        cancelled_ = true;
        // Wakes every wait on the socket: a connect still sending SYNs fails, a read sees the end.
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        lookup = std::move(lookup_);
    }
    if (lookup) lookup->abandon();
}

bool ConnectCancel::cancelled() const {
    std::lock_guard lk(mu_);
    return cancelled_;
}

// The test and the store share one lock, which leaves no gap: a cancel either came earlier and is
// seen here, or comes later and finds the lookup to abandon. The descriptor overload relies on the
// same rule.
bool ConnectCancel::attach(std::shared_ptr<NameLookup> lookup) {
    std::lock_guard lk(mu_);
    if (cancelled_) return false;
    lookup_ = std::move(lookup);
    return true;
}

bool ConnectCancel::attach(int fd) {
    std::lock_guard lk(mu_);
    if (cancelled_) return false;
    fd_ = fd;
    return true;
}

void ConnectCancel::detach() {
    std::lock_guard lk(mu_);
    fd_ = -1;
    lookup_.reset();
}

std::shared_ptr<ViewerSession> ViewerSession::connect(const ViewerParams& params,
                                                      const ConnectOptions& options) {
    // Refused before any socket exists: a longer password cannot be said in Hello's u16 length,
    // and cutting it would send a different password (and a Hello the host misreads).
    const wire::Hello hello = wire::clientHello({.width = params.width,
                                                 .height = params.height,
                                                 .fps = params.fps,
                                                 .kbps = params.kbps,
                                                 .hevc = params.hevc,
                                                 .cursorInVideo = params.cursorInVideo,
                                                 .audio = params.audio,
                                                 .clipboard = params.clipboard,
                                                 .displayId = params.displayId,
                                                 .password = params.password,
                                                 .viewport = params.viewport});
    auto helloPayload = hello.encode();
    if (!helloPayload) throw ViewerError("密码太长（最多 65535 字节）");

    // Called after each blocking step and before its result is judged, so a failure that the
    // cancel itself caused surfaces as ConnectCancelled and not as a network error.
    const auto checkCancelled = [&] {
        if (options.cancel && options.cancel->cancelled()) throw ConnectCancelled();
    };
    // The resolver may never answer: a cancel ends the wait, and the lookup's thread is left to
    // finish on its own.
    std::optional<uint32_t> ip;
    {
        auto lookup = NameLookup::start(params.host, options.resolve);
        if (options.cancel && !options.cancel->attach(lookup)) throw ConnectCancelled();
        ip = lookup->wait();
        // Detach, then the cancel check, then the test for an address: a wait ended by a cancel
        // may have no address, and testing that first would report the host as not found.
        if (options.cancel) options.cancel->detach();
        checkCancelled();
    }
    if (!ip) throw ViewerError("找不到 " + params.host);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Stored without htonl, so the resolver must deliver the address in network byte order; the
    // port arrives in host order and is converted.
    addr.sin_addr.s_addr = *ip;
    addr.sin_port = htons(params.port);

    Fd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!tcp) throw ViewerError("socket: errno " + std::to_string(errno));
    // Declared after the socket, so it lets go of it before the socket is closed on a throw.
    struct Attached {
        ConnectCancel* cancel;
        ~Attached() {
            if (cancel) cancel->detach();
        }
    } attached{options.cancel.get()};
    // Covers a cancel that lands between the last check and this line. The guard above already
    // exists by then, and its detach is harmless when nothing was attached.
    if (options.cancel && !options.cancel->attach(tcp.get())) throw ConnectCancelled();
    const std::string desc = params.host + ":" + std::to_string(params.port);
    try {
        connectWithTimeout(tcp.get(), addr, options.connectTimeout, desc);
    } catch (const ViewerError&) {
        // A cancel shuts the socket down, which makes the connect fail with an ordinary error;
        // only when there was no cancel is that error passed on as it is.
        checkCancelled();
        throw;
    }

    // Key and button events are tiny messages; with Nagle's algorithm on, the kernel could hold
    // one back until earlier data is acknowledged.
    int one = 1;
    ::setsockopt(tcp.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    auto frame = wire::controlFrame(ControlMessageType::Hello, *helloPayload);
    if (!frame || sendAll(tcp.get(), *frame, static_cast<int>(options.replyTimeout.count())) !=
                      IoStatus::ok) {
        checkCancelled();
        throw ViewerError("发送 Hello 失败");
    }

    // An absolute time in microseconds: the default of 15000 ms adds 15,000,000. It is computed
    // after the Hello went out, so time spent sending does not shorten the wait for the answer. It
    // comes from monotonicUs and not options.clock, so a substituted session clock does not move
    // it.
    uint64_t deadline = monotonicUs() + static_cast<uint64_t>(options.replyTimeout.count()) * 1000;
    wire::ControlRead reply = wire::readControlMessage(tcp.get(), deadline);
    checkCancelled();
    if (reply.status != wire::ReadStatus::ok) throw ViewerError("等待被控端回应超时或连接被关闭");
    const auto& payload = reply.message.payload;
    // The empty payload is refused here because the switch below reads payload[0].
    if (reply.message.type != static_cast<uint8_t>(ControlMessageType::HelloAck) || payload.empty())
        throw ViewerError("被控端回应异常 (type " + std::to_string(reply.message.type) + ")");
    // The first byte is the host's verdict: 0 goes on, 1 and 2 have their own texts, and any other
    // value is reported as a failure to start capture or encoding. It is read before the full
    // decode, so a refusal gets its proper text even when the rest of the message is short.
    switch (payload[0]) {
        case 0:
            break;
        case 1:
            throw ViewerError("密码错误");
        case 2:
            throw ViewerError("版本不匹配：请把两端更新到同一版本");
        default:
            throw ViewerError("被控端无法开始采集/编码（Linux 被控端请检查 X 显示和 MIT-SHM）");
    }
    auto ack = wire::HelloAck::decode(payload);
    if (!ack) throw ViewerError("HelloAck 太短");
    ViewerInfo info = infoFromAck(*ack);

    // Linux caps the receive buffer at rmem_max instead of refusing, so the ladder stops at the
    // first accepted size; read back what was granted.
    SocketOptions media;
    // Tried from the largest down: 8, 6, 4, then 2 MiB.
    media.receiveBuffers = {8 << 20, 6 << 20, 4 << 20, 2 << 20};
    media.sendBuffer = 0x100000;
    media.tos = 0xB8;
    OpenedSocket udpSocket = openBoundSocket(SOCK_DGRAM, 0, media);
    if (!udpSocket)
        throw ViewerError(std::string(udpSocket.failed == OpenedSocket::Step::open
                                          ? "UDP socket: errno "
                                          : "UDP bind: errno ") +
                          std::to_string(udpSocket.err));
    Fd udp = std::move(udpSocket.fd);
    log("viewer: UDP receive buffer " + std::to_string(grantedBufferBytes(udp.get(), SO_RCVBUF)) +
        " bytes");

    // Media goes to the address that TCP connected to, with only the port replaced by the one
    // HelloAck named. The constructor takes hostIP_ from this same address for the receive filter.
    sockaddr_in hostUdp = addr;
    hostUdp.sin_port = htons(info.udpPort);
    ClockFn clock = options.clock ? options.clock : ClockFn(monotonicUs);
    // The constructor has to be public for make_shared, and the Private tag keeps outside code
    // from calling it. Shared ownership is required, since start uses shared_from_this.
    return std::make_shared<ViewerSession>(Private{}, params, std::move(info), std::move(tcp),
                                           std::move(udp), hostUdp, std::move(clock));
}

ViewerSession::ViewerSession(Private, ViewerParams params, ViewerInfo info, Fd tcp, Fd udp,
                             sockaddr_in hostUdp, ClockFn clock)
    : params_(std::move(params)),
      info_(std::move(info)),
      clock_(std::move(clock)),
      tcp_(std::make_shared<TcpLink>(TcpLink{std::move(tcp)})),
      udp_(std::move(udp)),
      hostUdp_(hostUdp),
      hostIP_(hostUdp.sin_addr.s_addr),
      txQueue_(std::make_unique<SerialQueue>("ovrin.viewer.tcp-tx")) {}

// Runs on the UDP receive thread, inside a call into the reassembler, so a slow callback delays
// packet reception and the loss timers. The frame is counted even when no callback is set.
void ViewerSession::Sink::deliverFrame(core::ReassembledFrame&& frame) {
    {
        std::lock_guard lk(s_.mu_);
        s_.counters_.frames += 1;
    }
    std::shared_ptr<const FrameFn> fn;
    {
        std::lock_guard lk(s_.cbMu_);
        fn = s_.onFrame_;
    }
    uint64_t captureLocal = 0;
    if (s_.hostClock_.valid()) {
        // A positive offset means the host's clock is ahead. With an offset of 500, a capture time
        // of 2000 becomes 1500; with −500 it becomes 2500. The range tests keep the unsigned
        // arithmetic from wrapping, and captureLocal stays 0, meaning unknown, when they fail or
        // no offset is known yet.
        const int64_t offset = s_.hostClock_.offset_us();
        // The host's capture time less the host's lead over this clock; none when out of range.
        if (offset >= 0 ? frame.captureUs > static_cast<uint64_t>(offset)
                        : frame.captureUs <= UINT64_MAX - static_cast<uint64_t>(-offset))
            captureLocal = offset >= 0 ? frame.captureUs - static_cast<uint64_t>(offset)
                                       : frame.captureUs + static_cast<uint64_t>(-offset);
    }
    if (fn && *fn) (*fn)(VideoFrame{frame.id, frame.key, std::move(frame.data), captureLocal});
}

void ViewerSession::Sink::sendNack(uint32_t frameId, std::span<const uint16_t> indices) {
    wire::Nack n;
    n.token = s_.info_.token;
    n.frameId = frameId;
    n.indices.assign(indices.begin(), indices.end());
    Bytes packet = n.encode();
    // Taken only after encoding, to keep the lock short. One hold covers both the send and the
    // count, and nacks counts attempts, whatever becomes of the datagram.
    std::lock_guard lk(s_.mu_);
    s_.sendUdpLocked(packet);
    s_.counters_.nacks += 1;
}

void ViewerSession::Sink::framesDropped(uint64_t n) {
    std::lock_guard lk(s_.mu_);
    s_.counters_.dropped += n;
}

// Needs no lock: these totals are changed and read on the UDP receive thread alone. A big frame's
// fragments count in both totals, so the Big figures are a subset of the plain ones.
void ViewerSession::Sink::fragmentsExpected(uint32_t n, bool big) {
    s_.pktsExpected_ += n;
    if (big) s_.pktsExpectedBig_ += n;
}

void ViewerSession::Sink::fragmentsMissing(uint32_t n, bool big) {
    s_.pktsMissing_ += n;
    if (big) s_.pktsMissingBig_ += n;
}

ViewerSession::~ViewerSession() {
    // Threads hold the session, so the last owner may be one of them: that one is at its very
    // end and is let go; the other has already left its loop.
    for (std::thread* t : {&tcpThread_, &udpThread_}) {
        // Not joinable when start never ran, in which case there is nothing to wait for.
        if (!t->joinable()) continue;
        if (t->get_id() == std::this_thread::get_id())
            t->detach();
        else
            t->join();
    }
    // Stopped after the receive threads are dealt with, because the TCP loop posts the socket's
    // close to this queue as it ends.
    txQueue_->stop();
}

ViewerStats ViewerSession::stats() const {
    std::lock_guard lk(mu_);
    return counters_;
}

// An empty function is stored as a null pointer, which clears the callback. Replacing one does not
// wait for a call in progress: the old callback may still be running after this returns, so
// whatever it captured must stay usable until then. The audio and event setters behave the same
// way.
void ViewerSession::setOnFrame(FrameFn fn) {
    auto p = fn ? std::make_shared<const FrameFn>(std::move(fn)) : nullptr;
    std::lock_guard lk(cbMu_);
    onFrame_ = std::move(p);
}

void ViewerSession::setOnAudio(AudioFn fn) {
    auto p = fn ? std::make_shared<const AudioFn>(std::move(fn)) : nullptr;
    std::lock_guard lk(cbMu_);
    onAudio_ = std::move(p);
}

void ViewerSession::setOnEvent(EventFn fn) {
    auto p = fn ? std::make_shared<const EventFn>(std::move(fn)) : nullptr;
    std::lock_guard lk(cbMu_);
    onEvent_ = std::move(p);
}

void ViewerSession::setFrameStats(std::shared_ptr<FrameStats> stats) {
    // What was counted before this session started is not its own.
    if (stats) (void)stats->take();
    std::lock_guard lk(cbMu_);
    frameStats_ = std::move(stats);
}

// Reached only from the TCP receive loop, so events are raised one at a time, in the order the
// messages arrived, with Closed last.
void ViewerSession::raiseEvent(const ViewerEvent& event) {
    std::shared_ptr<const EventFn> fn;
    {
        std::lock_guard lk(cbMu_);
        fn = onEvent_;
    }
    if (fn && *fn) (*fn)(event);
}

// --- Lifecycle ---------------------------------------------------------------------------------

void ViewerSession::start() {
    {
        std::lock_guard lk(mu_);
        // A closed session cannot be started again; close has already released its sockets.
        if (stopped_ || started_) return;
        started_ = true;
        // Set before either thread exists, so waitForThreads cannot see 0 in between and a thread
        // that ends at once cannot push the count below zero.
        threadsRunning_ = 2;
    }
    // The AWDL hold has no Linux meaning (no awdl0 interface), so none is taken.
    auto self = shared_from_this();
    // Each thread owns a reference to the session. Dropping the outside pointers therefore does
    // not end a started session; it runs until close is called or the connection is lost.
    tcpThread_ = std::thread([self] {
        setThreadName("ovrin.viewer.tcp-rx");
        self->tcpReceiveLoop();
        self->threadEnded();
    });
    udpThread_ = std::thread([self] {
        setThreadName("ovrin.viewer.udp-rx");
        // Each packet late is a frame late: above ordinary programs, as the host's transport.
        (void)raiseThreadPriority(ServiceClass::receive);
        self->udpReceiveLoop();
        self->threadEnded();
    });
}

// Called as a thread's last step, while its lambda still holds the session. A successful
// waitForThreads thus means that both loops are done, not that the threads have fully exited.
void ViewerSession::threadEnded() {
    std::lock_guard lk(mu_);
    threadsRunning_ -= 1;
    threadsCv_.notify_all();
}

bool ViewerSession::waitForThreads(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return threadsCv_.wait_for(lk, timeout, [this] { return threadsRunning_ == 0; });
}

// Returns without waiting for the threads. Once started, the loops own the teardown: the shutdown
// wakes the TCP loop, and the UDP loop sees stopped_ on its next pass. Before start there are no
// loops, so both sockets are released from here.
void ViewerSession::close() {
    bool wasStarted;
    {
        std::lock_guard lk(mu_);
        if (stopped_) return;
        stopped_ = true;
        wasStarted = started_;
        if (!wasStarted) {
            // Cleared together with the reset, so later mouse or other UDP sends find the flag
            // false and skip the closed descriptor.
            udpOpen_ = false;
            udp_.reset();
        } else {
            // Under the lock: the TCP loop marks itself ended under it before its socket is
            // closed, so this never reaches a closed (or reused) descriptor. The loop then ends
            // without an event and closes the socket on the writer.
            ::shutdown(tcp_->fd.get(), SHUT_RDWR);
        }
    }
    if (wasStarted) return;
    ::shutdown(tcp_->fd.get(), SHUT_RDWR);
    closeTcpOnTxQueue();
}

// Closing happens on the writer itself, so no queued write can run against a descriptor that is
// being closed.
void ViewerSession::closeTcpOnTxQueue() {
    txQueue_->post([link = tcp_] { link->closeNow(); });
}

void ViewerSession::TcpLink::closeNow() {
    open = false;
    fd.reset();
}

// --- TCP ---------------------------------------------------------------------------------------

void ViewerSession::tcpReceiveLoop() {
    // The reason reported when the stream ends without a Bye. A Bye only replaces this text; the
    // loop reads on, and the event is raised once the connection has ended.
    std::string closeReason = "连接已断开";
    while (true) {
        wire::ControlRead r = wire::readControlMessage(tcp_->fd.get());
        if (r.status != wire::ReadStatus::ok) break;
        handleControlMessage(r.message.type, r.message.payload, closeReason);
    }
    bool wasStopped;
    {
        // Whoever sets stopped_ first decides about the event: if close was first, the loop ends
        // silently, otherwise Closed is raised. Setting it here also ends the UDP loop.
        std::lock_guard lk(mu_);
        wasStopped = stopped_;
        stopped_ = true;
    }
    // Must come after stopped_ is set: close and the silence check test that flag under mu_ before
    // touching the descriptor, so from here on neither of them uses it.
    closeTcpOnTxQueue();
    if (!wasStopped) raiseEvent(ViewerEvent{ViewerEvent::Closed{closeReason}});
}

// A payload that fails to decode, or a type with no case here, is skipped without ending the
// session.
void ViewerSession::handleControlMessage(uint8_t type, ByteSpan payload, std::string& closeReason) {
    switch (static_cast<ControlMessageType>(type)) {
        case ControlMessageType::CursorShape:
            if (auto c = wire::CursorShape::decode(payload))
                raiseEvent(ViewerEvent{ViewerEvent::CursorShape{
                    c->cursorId, c->hotX, c->hotY, c->width, c->height, std::move(c->pixels)}});
            break;
        case ControlMessageType::CursorSet:
            if (auto c = wire::CursorSet::decode(payload))
                raiseEvent(ViewerEvent{ViewerEvent::CursorSet{c->cursorId}});
            break;
        case ControlMessageType::ClipboardText:
            if (auto c = wire::ClipboardText::decode(payload))
                raiseEvent(ViewerEvent{ViewerEvent::Clipboard{utf8Repair(c->text)}});
            break;
        case ControlMessageType::Bye: {
            auto bye = wire::Bye::decode(payload);
            if (bye.reason == 1)
                closeReason = "另一个控制端连上了这台电脑，本连接已被取代";
            else if (bye.reason == 2)
                closeReason = "被控端断开了连接";
            else
                closeReason = "被控端结束了会话";
            break;
        }
        case ControlMessageType::RateUpdate: {
            // Only what the wire reader takes: the 12-byte record of version 1, a real rate, and
            // a revision newer than the last one taken (an older one would undo a newer rate).
            auto r = wire::RateUpdate::decode(payload);
            if (!r || payload.size() != 12 || r->version != 1 || r->fps == 0 || r->kbps == 0) break;
            // The first update has nothing to compare with and is taken. After revision 7, another
            // 7 or a 6 is dropped and an 8 is taken.
            if (lastRateRevision_ && r->revision <= *lastRateRevision_) break;
            lastRateRevision_ = r->revision;
            raiseEvent(ViewerEvent{ViewerEvent::RateUpdate{r->fps, r->kbps}});
            break;
        }
        case ControlMessageType::StreamSize:
            if (auto s = wire::StreamSize::decode(payload))
                raiseEvent(
                    ViewerEvent{ViewerEvent::StreamSize{s->width, s->height, s->fromFrameId}});
            break;
        default:
            break;
    }
}

// Framing happens on the caller's thread and the job owns the framed bytes, so the payload needs
// to live only for this call. Messages reach the wire in the order they were posted.
void ViewerSession::sendTcp(uint8_t type, ByteSpan payload) {
    auto frame = wire::controlFrame(type, payload);
    if (!frame) return;
    txQueue_->post([link = tcp_, f = std::move(*frame)] { link->write(f); });
}

void ViewerSession::TcpLink::write(const Bytes& frame) {
    if (!open) return;
    // A peer that takes nothing for this long is gone. Half a frame must never be followed by
    // another, so the connection is shut and the receive side ends the session.
    if (sendAll(fd.get(), frame, 10'000) != IoStatus::ok) {
        // Jobs already queued behind this one now return at once. The descriptor is shut down but
        // not closed, because the TCP loop may still be reading from it; that loop then ends and
        // queues the close.
        open = false;
        ::shutdown(fd.get(), SHUT_RDWR);
    }
}

void ViewerSession::sendKey(uint16_t scancode, bool down, bool repeat) {
    // Bit 0 is down and bit 1 is repeat: a first press sends 1, an auto-repeat 3, a release 0.
    wire::KeyEvent k{scancode, static_cast<uint8_t>((down ? 1 : 0) | (repeat ? 2 : 0))};
    sendTcp(static_cast<uint8_t>(ControlMessageType::KeyEvent), k.encode());
}

void ViewerSession::sendMouseButton(uint8_t button, bool down, uint16_t x, uint16_t y,
                                    bool noPosition) {
    // Bit 0 is down and bit 1 marks an event without a position; x and y are sent in either case.
    wire::MouseButton m{button, static_cast<uint8_t>((down ? 1 : 0) | (noPosition ? 2 : 0)), x, y};
    sendTcp(static_cast<uint8_t>(ControlMessageType::MouseButton), m.encode());
}

void ViewerSession::sendScroll(int16_t dx, int16_t dy) {
    wire::ScrollEvent s{dx, dy};
    sendTcp(static_cast<uint8_t>(ControlMessageType::ScrollEvent), s.encode());
}

void ViewerSession::requestKeyframe() {
    uint64_t now = clock_();
    {
        std::lock_guard lk(mu_);
        // Zero means that nothing was requested yet. After a request at 1,000,000 µs, one at
        // 1,150,000 is dropped and one at 1,200,000 goes out; a clock reading earlier than the
        // last request is refused too. Test and stamp share one lock, so two threads cannot both
        // pass in the same window.
        if (lastKeyframeReq_ != 0 && (now < lastKeyframeReq_ || now - lastKeyframeReq_ < 200'000))
            return;
        lastKeyframeReq_ = now;
        counters_.keyframeRequests += 1;
    }
    sendTcp(static_cast<uint8_t>(ControlMessageType::KeyframeRequest), {});
}

void ViewerSession::requestKeyframeNow() {
    uint64_t now = clock_();
    {
        std::lock_guard lk(mu_);
        // Stamping the time here also holds back requestKeyframe for the next 200 ms, so the
        // reassembler does not ask again right after a manual refresh.
        lastKeyframeReq_ = now;
        counters_.keyframeRequests += 1;
    }
    sendTcp(static_cast<uint8_t>(ControlMessageType::KeyframeRequest), {});
}

void ViewerSession::sendClipboard(std::string_view text) {
    // The added 1 is the leading 0 byte. The limit is 1,048,559 bytes, so the longest text sent is
    // 1,048,558 bytes; a longer one is dropped whole, not cut.
    if (text.size() + 1 > 0xFFFEF) return;
    wire::ClipboardText c{std::string(text)};
    sendTcp(static_cast<uint8_t>(ControlMessageType::ClipboardText), c.encode());
}

void ViewerSession::sendViewport(int64_t width, int64_t height) {
    wire::Viewport v{clampU16(width), clampU16(height)};
    sendTcp(static_cast<uint8_t>(ControlMessageType::Viewport), v.encode());
}

// --- UDP senders -------------------------------------------------------------------------------

void ViewerSession::sendUdpLocked(ByteSpan packet) {
    // The caller must hold mu_: the UDP loop and close reset the socket under it, so the flag and
    // the descriptor cannot change between the test and the send.
    if (udpOpen_) sendDatagram(udp_.get(), packet, hostUdp_);
}

void ViewerSession::sendUdp(ByteSpan packet) {
    std::lock_guard lk(mu_);
    sendUdpLocked(packet);
}

// Number and send share one hold of mu_, so datagrams leave in sequence order even when several
// threads move the mouse. Absolute and relative moves share the counter, and the first one sent is
// 1. It calls sendUdpLocked because sendUdp would lock the non-recursive mutex a second time.
void ViewerSession::sendMouseUdp(uint16_t first, uint16_t second, uint8_t kind) {
    std::lock_guard lk(mu_);
    if (!udpOpen_) return;
    mouseSeq_ += 1;
    ByteWriter w(16);
    wire::writeUdpHeader(w, kind, 0, info_.token);
    w.u32(mouseSeq_).u16(first).u16(second);
    sendUdpLocked(w.data());
}

void ViewerSession::sendMouseAbsolute(uint16_t x, uint16_t y) {
    sendMouseUdp(x, y, static_cast<uint8_t>(MediaKind::MouseMove));
}

void ViewerSession::sendMouseRelative(int16_t dx, int16_t dy) {
    // The casts keep the two's complement bits: a dx of −1 travels as 65535.
    sendMouseUdp(static_cast<uint16_t>(dx), static_cast<uint16_t>(dy),
                 static_cast<uint8_t>(MediaKind::MouseRelative));
}

void ViewerSession::sendHello(uint64_t nowUs) {
    lastHello_ = nowUs;
    wire::UdpHello h{info_.token, reasm_.lastDelivered()};
    sendUdp(h.encode());
}

// The time sent here comes back in the Pong as clientSendUs, so handlePong can measure the trip
// without a table of outstanding pings.
void ViewerSession::sendPing(uint64_t nowUs) {
    lastPing_ = nowUs;
    wire::Ping p{info_.token, nowUs};
    sendUdp(p.encode());
}

void ViewerSession::sendTelemetry(uint64_t nowUs) {
    // Milliseconds since the previous report, capped at 65535 to fit the u16 field: 500,000 µs
    // gives 500. A clock that stepped back gives 0.
    uint64_t intervalMs =
        nowUs < lastTelemetry_ ? 0 : std::min<uint64_t>((nowUs - lastTelemetry_) / 1000, 0xFFFF);
    lastTelemetry_ = nowUs;
    telemSeq_ += 1;
    uint64_t rttMin = 0, rttP95 = 0;
    if (!rttSamples_.empty()) {
        std::sort(rttSamples_.begin(), rttSamples_.end());
        size_t n = rttSamples_.size();
        rttMin = rttSamples_.front();
        // Index into the sorted samples: 100 samples pick index 95, and 10 pick index 9, the
        // largest. Clearing the list afterwards makes each report cover only its own interval;
        // with no samples both figures go out as 0.
        rttP95 = rttSamples_[std::min(n * 95 / 100, n - 1)];
        rttSamples_.clear();
    }
    ViewerStats c = stats();
    wire::TelemetryReport r;
    r.token = info_.token;
    auto& t = r.telemetry;
    t.schema = 2;
    t.flags = 0;
    t.intervalMs = static_cast<uint16_t>(intervalMs);
    t.seq = telemSeq_;
    t.lastFrameId = reasm_.lastDelivered();
    t.rttMinUs = wire::clampUs(rttMin);
    t.rttP95Us = wire::clampUs(rttP95);
    // These are running totals for the session, not amounts per interval; the casts keep the low
    // 32 bits.
    t.framesRx = static_cast<uint32_t>(c.frames);
    // Without FrameStats, each delivered frame is reported as rendered. This is set before
    // fillFrameTelemetry gets the record, so that measured figures have the last word.
    t.framesRendered = static_cast<uint32_t>(c.frames);
    t.dropsNet = static_cast<uint32_t>(c.dropped);
    std::shared_ptr<FrameStats> frameStats;
    {
        std::lock_guard lk(cbMu_);
        frameStats = frameStats_;
    }
    // This viewer may skip frames in front of its decoder, so it reports what it measured
    // rather than a viewer that shows every frame it receives.
    if (frameStats) fillFrameTelemetry(t, frameStats->take(), frameTotals_, hostClock_.valid());
    t.nacksSent = static_cast<uint32_t>(c.nacks);
    t.keyframeReqs = static_cast<uint32_t>(c.keyframeRequests);
    t.pktsExpected = pktsExpected_;
    t.pktsMissingOrig = pktsMissing_;
    t.pktsExpectedBig = pktsExpectedBig_;
    t.pktsMissingBig = pktsMissingBig_;
    sendUdp(r.encode());
}

// --- UDP receive -------------------------------------------------------------------------------

void ViewerSession::udpReceiveLoop() {
    uint64_t now = clock_();
    sendHello(now);
    sendPing(now);
    lastTick_ = now;
    // Starts the silence limit at the beginning of the loop; left at 0, the first pass could
    // already take the host for gone.
    lastHeard_ = now;
    // The first report covers the time since streaming began, not since the clock's epoch.
    lastTelemetry_ = now;
    uint8_t buf[2048];
    while (true) {
        {
            std::lock_guard lk(mu_);
            if (stopped_) break;
        }
        // poll bounds the wait at 2 ms; a receive timeout option waits several times longer here.
        if (waitReadable(udp_.get(), 2)) {
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            ssize_t n = ::recvfrom(udp_.get(), buf, sizeof buf, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &flen);
            // Drops receive errors, where n is −1, and anything under 8 bytes before n is cast to
            // an unsigned size. Only the sender's address is compared, not its port.
            if (n > 7 && flen >= sizeof from && from.sin_family == AF_INET &&
                from.sin_addr.s_addr == hostIP_)
                handleUdpPacket(ByteSpan(buf, static_cast<size_t>(n)));
        }
        now = clock_();
        // Checked after each wait, whether or not a packet came, so the timers run about once a
        // millisecond under load and about every 2 ms when the line is quiet.
        if (now >= lastTick_ && now - lastTick_ >= 1000) {
            lastTick_ = now;
            sessionTick(now);
        }
        // The host answers every Ping: silent this long, it or the path to it is gone. Shutting
        // the control socket ends the TCP loop, which reports the connection as lost. Under the
        // lock, as in close(): the socket is still open while the session is not stopped.
        if (now >= lastHeard_ && now - lastHeard_ > core::headless::hostSilenceLimitUs) {
            std::lock_guard lk(mu_);
            // stopped_ is left for the TCP loop to set. Were it set here, that loop would take the
            // end for a local close and raise no Closed event.
            if (!stopped_) ::shutdown(tcp_->fd.get(), SHUT_RDWR);
        }
    }
    std::lock_guard lk(mu_);
    udpOpen_ = false;
    udp_.reset();
}

void ViewerSession::handleUdpPacket(ByteSpan datagram) {
    auto h = wire::UdpHeader::read(datagram);
    // The token must match before lastHeard_ moves, so datagrams from another session on the same
    // host do not keep this one alive.
    if (!h || h->token != info_.token) return;
    uint64_t now = clock_();
    lastHeard_ = now;
    reasm_.onPacket(now);
    switch (h->mediaKind()) {
        case MediaKind::VideoFragment:
            if (auto f = wire::VideoFragment::decode(datagram)) {
                // Bytes are counted only for fragments the reassembler stored, so one it turned
                // down does not inflate the received total.
                if (reasm_.onFragment(now, *f) == core::Reassembler::FragmentResult::stored) {
                    std::lock_guard lk(mu_);
                    counters_.bytes += f->payload.size();
                }
            }
            break;
        case MediaKind::Pong:
            handlePong(datagram);
            break;
        case MediaKind::FrameAnnounce:
            if (auto a = wire::FrameAnnounce::decode(datagram))
                reasm_.onAnnounce(now, a->lastFrameId);
            break;
        case MediaKind::AudioPacket:
            handleAudio(datagram);
            break;
        default:
            break;
    }
}

// Sent at 1,000, received at 9,000 and held by the host from 50,000 to 50,500, a ping gives 8,000
// − 500 = 7,500 µs. Host times are subtracted only from each other, so the two clocks need not
// agree. Without a host receive time, the holding time stays in the figure.
void ViewerSession::handlePong(ByteSpan packet) {
    auto p = wire::Pong::decode(packet);
    if (!p) return;
    uint64_t now = clock_();
    uint64_t raw = since(now, p->clientSendUs);
    // The host's holding time is not part of the path.
    if (p->hostRecvUs && p->hostSendUs >= *p->hostRecvUs)
        raw = since(raw, p->hostSendUs - *p->hostRecvUs);
    if (auto sample = core::headless::pong_sample(packet, now))
        hostClock_.add(sample->rtt_us, sample->offset_us);
    reasm_.onRtt(raw);  // smoothed there: it drives the loss timers
    // Only sendTelemetry empties this list, and it does not run when the host lacks telemetry or
    // before the first video, so the cap bounds its growth.
    if (rttSamples_.size() < 256) rttSamples_.push_back(raw);
    std::lock_guard lk(mu_);
    counters_.rttUs = raw;
}

void ViewerSession::handleAudio(ByteSpan packet) {
    auto a = wire::AudioPacket::decode(packet);
    if (!a) return;
    {
        std::lock_guard lk(mu_);
        counters_.audioPackets += 1;
    }
    std::shared_ptr<const AudioFn> fn;
    {
        std::lock_guard lk(cbMu_);
        fn = onAudio_;
    }
    // The samples are a span lent for this call; a callback that needs them later must copy them.
    if (fn && *fn) (*fn)(a->seq, a->sampleRate, a->channels, a->pcm);
}

// Pings go every 50 ms with telemetry and every 200 ms without. Reports start after the first
// video and go every 500 ms, so each covers about ten pings. Hello repeats every 50 ms until video
// arrives, then once a second. Each timer first checks that the clock has not gone back, since the
// unsigned difference would wrap and fire it at once.
void ViewerSession::sessionTick(uint64_t nowUs) {
    const uint64_t firstVideo = reasm_.firstVideoUs();
    if (nowUs >= lastPing_ && nowUs - lastPing_ >= (info_.telemetry ? 50'000u : 200'000u))
        sendPing(nowUs);
    if (info_.telemetry && firstVideo != 0 && nowUs >= lastTelemetry_ &&
        nowUs - lastTelemetry_ >= 500'000)
        sendTelemetry(nowUs);
    if (nowUs >= lastHello_ && nowUs - lastHello_ >= (firstVideo == 0 ? 50'000u : 1'000'000u))
        sendHello(nowUs);
    reasm_.tick(nowUs);
}

}  // namespace ovrin::viewer

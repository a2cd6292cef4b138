/*
 * Opens the control connection to a host, carries out the Hello handshake and starts the detached
 * threads that serve the session. Outgoing bytes pass from the InputSender through a channel to
 * the writer thread; incoming control messages pass from the reader thread through control_event
 * into the event channel. The threads are never joined: they end through the shared stop flag, a
 * closed channel or the shutdown of the TCP socket, on which each side holds its own descriptor.
 * Failures are turned into texts for a person on the way out.
 */
#include "core/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/thread_name.h"
#include "base/utf8.h"
#include "core/log.h"
#include "wire/control.h"

namespace ovrin::core::net {

namespace {

Error osError(int err) {
    return Error(std::strerror(err));
}

void shutdownAndClose(Fd& fd) {
    // Closing alone would drop just this descriptor. The shutdown acts on the connection itself,
    // so threads blocked on duplicates of the socket wake up too.
    if (fd) ::shutdown(fd.get(), SHUT_RDWR);
    fd.reset();
}

// A control read that ended without a message: how, and the OS error when there was one.
struct ReadFailure {
    wire::ReadStatus status = wire::ReadStatus::error;
    int err = 0;
};

std::expected<Message, ReadFailure> readMessage(int fd, std::optional<uint64_t> deadlineUs) {
    // Cleared so that a value left by an earlier call is not reported as the cause of this
    // failure; if the read sets none, EIO stands in.
    errno = 0;
    auto r = wire::readControlMessage(fd, deadlineUs);
    if (r.status == wire::ReadStatus::ok)
        return Message{r.message.type, std::move(r.message.payload)};
    return std::unexpected(ReadFailure{r.status, errno ? errno : EIO});
}

// The three ends of a connection a person can tell apart and act on stand alone: the host's side
// closed it, it was reset (dropped at once rather than closed), or the network stopped
// carrying it.
std::optional<std::string> namedEnd(const ReadFailure& f) {
    if (f.status == wire::ReadStatus::eof) return "the host closed the connection";
    if (f.status != wire::ReadStatus::error) return std::nullopt;
    if (f.err == ECONNRESET) return "the connection was reset";
    if (f.err == ETIMEDOUT) return "the connection timed out";
    return std::nullopt;
}

// A host that lets a limit pass without a word: said in those words, not as the OS's
// would-block or timed-out error, which names no one.
Error silentHost(const char* what, uint32_t limitMs) {
    // 15000 reads as "15 s", 1500 as "1500 ms".
    const std::string limit = limitMs % 1000 == 0 ? std::to_string(limitMs / 1000) + " s"
                                                  : std::to_string(limitMs) + " ms";
    return Error(std::string("the host did not ") + what + " within " + limit);
}

Error readError(const ReadFailure& f) {
    if (auto named = namedEnd(f)) return Error(*named);
    if (f.status == wire::ReadStatus::badLength) return Error("bad message length");
    if (f.status == wire::ReadStatus::timeout) return Error("the host did not answer in time");
    return osError(f.err);
}

// How a session ends whose control connection failed.
std::string closedText(const ReadFailure& f) {
    if (auto named = namedEnd(f)) return *named;
    if (f.status == wire::ReadStatus::badLength)
        return "the host sent a malformed message: " + readError(f).text();
    return "connection lost: " + readError(f).text();
}

Fd dupFd(int fd) {
    // Each holder gets a descriptor of its own, so one can close without taking the number away
    // from another. On failure the result is empty and errno is set, which connect checks.
    return Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

// Connects with a deadline; the socket is blocking again afterwards.
void tcpTxThread(Fd sock, Channel<Bytes>::Receiver queue) {
    setThreadName("tcp-tx");
    // Ends when the queue yields no more messages or a send fails. Messages go out whole and in
    // queue order, since this loop alone takes from the queue.
    while (auto msg = queue.recv()) {
        uint64_t t0 = monotonicUs();
        size_t done = 0;
        while (done < msg->size()) {
            // A send may take only part of the message, so the loop goes on from done.
            // MSG_NOSIGNAL makes a broken connection return an error here instead of raising
            // SIGPIPE, which would end the process by default.
            ssize_t n = ::send(sock.get(), msg->data() + done, msg->size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // the socket closes with `sock`
            done += static_cast<size_t>(n);
        }
        uint64_t ms = (monotonicUs() - t0) / 1000;
        if (ms >= 50)
            core_log("tcp write of " + std::to_string(msg->size()) + " bytes took " +
                     std::to_string(ms) + " ms");
    }
}

// Reads without a deadline, so the stop flag is seen only between messages; a reader blocked on a
// quiet connection is woken by the socket shutdown in ~Connection.
void tcpRxThread(Fd sock, Channel<Event>::Sender events, std::shared_ptr<std::atomic<bool>> stop,
                 std::shared_ptr<headless::Stats> stats) {
    setThreadName("tcp-rx");
    // Starts empty for each connection, so the first RateUpdate of a session is accepted whatever
    // its revision.
    std::optional<uint32_t> lastRevision;
    while (!stop->load()) {
        auto msg = readMessage(sock.get(), std::nullopt);
        if (!msg) {
            // Only the side that turns the flag from false to true reports the end. When
            // ~Connection has already set it, the read failure caused by its shutdown gives no
            // Closed event.
            if (!stop->exchange(true)) events.send(event::Closed{closedText(msg.error())});
            return;
        }
        if (auto ev = control_event(msg->type, msg->payload, *stats, lastRevision)) {
            if (!events.send(std::move(*ev))) {
                if (!stop->exchange(true)) events.send(event::Closed{"receiver gone"});
                return;
            }
        }
    }
}

}  // namespace

Result<Message> read_msg(int fd, std::optional<uint64_t> deadlineUs) {
    auto r = readMessage(fd, deadlineUs);
    if (!r) return std::unexpected(readError(r.error()));
    return std::move(*r);
}

Connection::~Connection() {
    // The flag goes first, so that the reader finds it set when the shutdown makes its read fail.
    // It is null in a moved-from Connection and in one that connect abandons before the writer
    // thread runs.
    if (stop) stop->store(true);
    shutdownAndClose(tcp);
}

// Works through the steps in order and returns at the first failure. Local descriptors close
// themselves on such a return; once threads run, it is the destruction of the local Connection
// that stops them.
Result<Connection> connect(const std::string& host, uint16_t port, const StreamParams& params,
                           const ConnectLimits& limits) {
    // 1. Resolve.
    addrinfo hints{};
    // The family is left open, so IPv6 results can come back as well; the loop below takes the
    // first IPv4 one. Fixing the socket type avoids a repeated entry per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (gai != 0) return std::unexpected(Error("resolve " + host, Error(::gai_strerror(gai))));
    // Holds a copy of the address, because the result list is freed before the address is used.
    std::optional<sockaddr_in> addr;
    for (addrinfo* a = res; a && !addr; a = a->ai_next)
        if (a->ai_family == AF_INET) addr = *reinterpret_cast<sockaddr_in*>(a->ai_addr);
    ::freeaddrinfo(res);
    if (!addr) return fail("no IPv4 address for " + host);
    std::string where = ipv4Text(*addr) + ":" + std::to_string(port);

    // 2-3. Connect, no delay.
    Fd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!tcp) return std::unexpected(Error("connect " + where, osError(errno)));
    // A passed limit arrives as ETIMEDOUT and is worded as the host's silence, with the limit in
    // the text.
    if (int e = connectWithin(tcp.get(), *addr, static_cast<int>(limits.connectMs)))
        return std::unexpected(
            Error("connect " + where,
                  e == ETIMEDOUT ? silentHost("answer", limits.connectMs) : osError(e)));
    // Without this, small control messages could be held back until earlier data is acknowledged.
    int one = 1;
    if (::setsockopt(tcp.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        return std::unexpected(osError(errno));

    // 4. Hello.
    const wire::Hello hello = wire::clientHello({.width = params.width,
                                                 .height = params.height,
                                                 .fps = params.fps,
                                                 .kbps = params.kbps,
                                                 .hevc = params.hevc,
                                                 .cursorInVideo = params.cursor_in_video,
                                                 .audio = params.audio,
                                                 .clipboard = params.clipboard,
                                                 .displayId = params.display_id,
                                                 .password = params.password,
                                                 .viewport = params.viewport});
    auto payload = hello.encode();
    if (!payload) return fail("password too long");
    auto frame = wire::controlFrame(wire::ControlMessageType::Hello, *payload);
    if (!frame) return fail("password too long");
    // Cleared for the same reason as in readMessage; a failed send that leaves no errno is
    // reported as EPIPE.
    errno = 0;
    IoStatus sent = sendAll(tcp.get(), *frame, static_cast<int>(limits.connectMs));
    if (sent != IoStatus::ok)
        return std::unexpected(Error(
            "sending Hello", sent == IoStatus::timeout
                                 ? silentHost("take it", limits.connectMs)
                                 : readError({wire::ReadStatus::error, errno ? errno : EPIPE})));

    // 5-6. The HelloAck.
    auto reply = readMessage(tcp.get(), monotonicUs() + uint64_t{limits.helloAckMs} * 1000);
    if (!reply)
        return std::unexpected(
            Error("waiting for HelloAck", reply.error().status == wire::ReadStatus::timeout
                                              ? silentHost("answer", limits.helloAckMs)
                                              : readError(reply.error())));
    if (reply->type != static_cast<uint8_t>(wire::ControlMessageType::HelloAck)) {
        char buf[32];
        // The # flag adds no prefix to zero, so type 0 is spelled out as 0x0 in the next
        // statement.
        std::snprintf(buf, sizeof buf, "%#x", unsigned{reply->type});
        return fail(std::string("unexpected reply type ") + (reply->type == 0 ? "0x0" : buf));
    }
    // Must come before the switch, which reads the first byte.
    if (reply->payload.empty()) return fail("short HelloAck");
    // The status is judged here because parse_hello_ack answers every refusal with the same none,
    // and the person needs to know which one it was.
    switch (reply->payload[0]) {
        case 0:
            break;
        case 1:
            return fail("密码错误 (wrong password)");
        case 2:
            return fail("版本不匹配：请把被控端和控制端更新到同一版本 (protocol mismatch)");
        default:
            return fail(
                "被控端无法开始采集/编码，请检查 Linux 被控端的 X 显示和 MIT-SHM (host failed "
                "to start capture)");
    }
    auto info = parse_hello_ack(reply->payload);
    if (!info) return fail("short HelloAck");

    // 7. Media socket.
    SocketOptions media;
    // Largest first, from 16 MiB (16 << 20 = 16777216 bytes) down to 2 MiB.
    media.receiveBuffers = {16 << 20, 8 << 20, 6 << 20, 4 << 20, 2 << 20};
    media.sendBuffer = 1 << 20;
    media.tos = 0xB8;
    OpenedSocket udpSocket = openBoundSocket(SOCK_DGRAM, 0, media);
    if (!udpSocket) return std::unexpected(osError(udpSocket.err));
    Fd udp = std::move(udpSocket.fd);

    // 8. Shared objects.
    auto stats = std::make_shared<headless::Stats>();
    // A host answer of 0 fps is stored as 1. Together with the zero check in control_event this
    // keeps 0 out of target_fps.
    stats->target_fps = std::max<uint32_t>(info->fps, 1);
    stats->target_kbps = info->kbps;
    auto clock = std::make_shared<headless::ClockSync>();
    auto audio = std::make_shared<headless::AudioQueue>();
    auto stop = std::make_shared<std::atomic<bool>>(false);

    // 9. The writer thread.
    Connection conn;
    // Three descriptors share the one connection: this one for the shutdown, txSock for the writer
    // and the original, which later moves into the reader.
    conn.tcp = dupFd(tcp.get());
    Fd txSock = dupFd(tcp.get());
    if (!conn.tcp || !txSock) return std::unexpected(osError(errno));
    auto [txSend, txRecv] = Channel<Bytes>::make();
    try {
        std::thread(tcpTxThread, std::move(txSock), std::move(txRecv)).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(Error(e.what()));
    }
    conn.stop = stop;  // from here, dropping `conn` ends what was started
    conn.stats = stats;
    conn.audio = audio;

    // 10. Input socket and sender.
    OpenedSocket inputSocket = openBoundSocket(SOCK_DGRAM, 0);
    if (!inputSocket)
        return std::unexpected(Error("bind input UDP socket", osError(inputSocket.err)));
    Fd input = std::move(inputSocket.fd);
    // The current flags are read and written back with O_NONBLOCK added, so a full socket buffer
    // gives the sending thread an error instead of blocking it.
    if (::fcntl(input.get(), F_SETFL, ::fcntl(input.get(), F_GETFL) | O_NONBLOCK) != 0)
        return std::unexpected(osError(errno));
    auto sender =
        std::make_shared<headless::InputSender>(std::move(txSend), stats, std::move(input));

    // 11. Channels and the reader thread.
    auto [frameSend, frameRecv] = Channel<headless::Frame>::make();
    auto [eventSend, eventRecv] = Channel<Event>::make();
    try {
        // tcp is empty after this move. A later failure still ends the reader, because conn holds
        // its own descriptor and the stop flag.
        std::thread(tcpRxThread, std::move(tcp), std::move(eventSend), stop, stats).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(Error(e.what()));
    }

    // 12-13. Simulated loss and the media receiver.
    headless::UdpRxParams rx;
    rx.frames = std::move(frameSend);
    // Stays in network byte order, as sockaddr_in holds it.
    rx.hostAddr = addr->sin_addr.s_addr;
    rx.hostPort = info->udp_port;
    rx.input = sender;
    rx.stats = stats;
    rx.clock = clock;
    rx.audio = audio;
    rx.stop = stop;
    // getenv gives null when the variable is unset, and parse_drop receives that null.
    rx.loss = headless::parse_drop(std::getenv("OVRIN_DROP"));
    rx.rng = headless::now_us() ^ 0x9E3779B97F4A7C15ull;
    rx.socket = std::move(udp);
    rx.token = info->token;
    rx.telemetry = info->telemetry;
    try {
        std::thread(headless::udp_rx_loop, std::move(rx)).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(Error(e.what()));
    }

    conn.frames = std::move(frameRecv);
    conn.events = std::move(eventRecv);
    // Moved only now, since the media receiver's port, token and telemetry setting were read from
    // it above.
    conn.info = std::move(*info);
    conn.input = std::move(sender);
    return conn;
}

}  // namespace ovrin::core::net

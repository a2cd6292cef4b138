#include "support/password_flood.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/bytes.h"
#include "wire/control.h"

namespace ovrin::test {

PasswordFlood::PasswordFlood(Options options) : opts_(std::move(options)) {
    thread_ = std::thread([this] { run(); });
}

PasswordFlood::~PasswordFlood() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

namespace {

enum class Step { idle, connecting, sent, done };

struct Slot {
    sockaddr_in source{};
    int fd = -1;
    Step step = Step::idle;
    bool answered = false;
    int answers = 0;  // over all its connections

    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        step = Step::idle;
        answered = false;
    }
};

}  // namespace

void PasswordFlood::run() {
    wire::Hello h;
    h.width = 1280;
    h.height = 720;
    h.fps = 30;
    h.kbps = 4000;
    h.flags = wire::HelloFlags::telemetry;
    h.displayId = 0;
    h.password = opts_.password;
    const Bytes frame = *wire::controlFrame(wire::ControlMessageType::Hello, *h.encode());

    sockaddr_in host{};
    host.sin_family = AF_INET;
    host.sin_port = htons(opts_.port);
    host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    std::vector<Slot> slots;
    for (const std::string& source : opts_.sources)
        for (int i = 0; i < opts_.connectionsEach; ++i) {
            Slot s;
            s.source.sin_family = AF_INET;
            inet_pton(AF_INET, source.c_str(), &s.source.sin_addr);
            slots.push_back(s);
        }

    auto open = [&](Slot& s) {
        s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s.fd < 0) return;
        int one = 1;
        // The port is picked at connect, where the kernel may reuse the host's TIME_WAIT pairs.
        ::setsockopt(s.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        if (::bind(s.fd, reinterpret_cast<sockaddr*>(&s.source), sizeof s.source) != 0 ||
            (::connect(s.fd, reinterpret_cast<sockaddr*>(&host), sizeof host) != 0 &&
             errno != EINPROGRESS)) {
            s.reset();
            return;
        }
        s.step = Step::connecting;
    };

    std::vector<pollfd> fds;
    while (!stop_) {
        for (Slot& s : slots)
            if (s.step == Step::idle) open(s);
        fds.clear();
        for (const Slot& s : slots) {
            short events = s.step == Step::connecting ? POLLOUT : POLLIN;
            const bool open = s.step != Step::idle && s.step != Step::done;
            fds.push_back({open ? s.fd : -1, open ? events : short(0), 0});
        }
        // Nothing could even be opened (descriptors or ports short): wait for some to end.
        if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
        for (size_t i = 0; i < slots.size(); ++i) {
            Slot& s = slots[i];
            if (s.step == Step::idle || s.step == Step::done || fds[i].revents == 0) continue;
            if (s.step == Step::connecting) {
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0 || ::send(s.fd, frame.data(), frame.size(), MSG_NOSIGNAL) !=
                                    static_cast<ssize_t>(frame.size())) {
                    s.reset();
                    continue;
                }
                attempts_++;
                s.step = Step::sent;
                continue;
            }
            char buf[4096];
            ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
            if (n > 0) {
                if (!s.answered) {
                    answered_++;
                    s.answers++;
                }
                s.answered = true;
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            s.reset();  // closed by the host: guess again at once
            if (opts_.answersEach > 0 && s.answers >= opts_.answersEach) {
                s.step = Step::done;
                finished_++;
            }
        }
    }
    for (Slot& s : slots) s.reset();
}

}  // namespace ovrin::test

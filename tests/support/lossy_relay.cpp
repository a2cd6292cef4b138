/*
 * Passes UDP datagrams between a client and a loopback server while dropping, delaying and
 * swapping some of them. One thread polls both sockets, `front` facing the client and `back` the
 * server; each datagram's fate is decided on arrival, and it then waits in a queue until due. `mu`
 * guards the options, counters and queue against calls from the test's threads, while the sending
 * is done outside it.
 */
#include "support/lossy_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/socket.h"

namespace ovrin::test {

namespace {

Fd loopbackUdp() {
    SocketOptions o;
    // 4 << 20 is 4 MiB, room for bursts that arrive between two passes of the relay thread.
    o.receiveBuffers = {4 << 20};
    o.bindAddress = htonl(INADDR_LOOPBACK);
    return openBoundSocket(SOCK_DGRAM, 0, o).fd;
}

struct Pending {
    uint64_t dueUs = 0;
    bool toClient = false;
    std::vector<uint8_t> bytes;
};

}  // namespace

struct LossyRelay::Impl {
    Fd front, back;
    sockaddr_in server{};
    std::optional<sockaddr_in> client;
    mutable std::mutex mu;
    Options opts;
    Counts counts;
    uint64_t rng = 1;
    std::deque<Pending> queue;       // in due order (every packet gets the same delay)
    std::optional<Pending> held[2];  // per direction: waiting for the next one to overtake it
    uint64_t heldSince[2] = {0, 0};
    std::atomic<bool> stop{false};
    std::thread thread;

    // xorshift64: a reproducible stream per seed.
    int roll() {
        // A state of 0 would stay 0 forever, so the seed must not be 0. From a seed of 1 the state
        // becomes 8193, 8257, then 1082269761, and the roll is 61. Rolls run from 0 to 99, so a
        // percentage of 0 never hits and 100 always does.
        rng ^= rng << 13;
        rng ^= rng >> 7;
        rng ^= rng << 17;
        return static_cast<int>(rng % 100);
    }

    void emit(const Pending& p) {
        if (p.toClient) {
            // Until a client has sent something there is no address to send to, and the packet is
            // discarded although it was counted as forwarded. Only the relay thread touches
            // `client`, so no lock is needed here.
            if (!client) return;
            ::sendto(front.get(), p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&*client), sizeof *client);
        } else {
            ::sendto(back.get(), p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&server), sizeof server);
        }
    }

    // Called with `mu` held.
    void arrived(bool toClient, std::vector<uint8_t> bytes, uint64_t now) {
        // The roll is skipped at 0 percent, so a direction without loss uses up no random numbers.
        int drop = toClient ? opts.dropPercentToClient : opts.dropPercentToServer;
        if (drop > 0 && roll() < drop) {
            (toClient ? counts.droppedToClient : counts.droppedToServer) += 1;
            return;
        }
        (toClient ? counts.forwardedToClient : counts.forwardedToServer) += 1;
        Pending p{now + static_cast<uint64_t>(opts.delay.count()), toClient, std::move(bytes)};
        auto& h = held[toClient ? 1 : 0];
        // The newcomer goes first and the held packet takes its due time, which keeps the queue in
        // order. With a delay of 10000, A held at 1000 and B arriving at 3000 both become due at
        // 13000, B ahead of A. A dropped packet returns earlier and so releases nothing.
        if (h) {
            queue.push_back(std::move(p));
            h->dueUs = queue.back().dueUs;
            queue.push_back(std::move(*h));
            h.reset();
            return;
        }
        if (opts.reorderPercent > 0 && roll() < opts.reorderPercent) {
            // Counted when the packet is held, so one that the 5 ms limit later releases without
            // being overtaken counts too.
            counts.reordered += 1;
            h = std::move(p);
            heldSince[toClient ? 1 : 0] = now;
            return;
        }
        queue.push_back(std::move(p));
    }

    void run() {
        std::vector<uint8_t> buf(65536);
        while (!stop.load()) {
            pollfd pf[2] = {{front.get(), POLLIN, 0}, {back.get(), POLLIN, 0}};
            // The 1 ms timeout bounds how late a due packet, an expired hold or a stop is noticed
            // when no traffic arrives.
            int r = ::poll(pf, 2, 1);
            uint64_t now = monotonicUs();
            std::vector<Pending> due;
            {
                std::lock_guard lk(mu);
                for (int i = 0; i < 2 && r > 0; ++i) {
                    if (!(pf[i].revents & POLLIN)) continue;
                    // Reads until the socket is empty. A length of 0 is a valid empty datagram and
                    // is relayed; only a negative result ends the loop.
                    while (true) {
                        sockaddr_in from{};
                        socklen_t flen = sizeof from;
                        ssize_t n = ::recvfrom(pf[i].fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                               reinterpret_cast<sockaddr*>(&from), &flen);
                        if (n < 0) break;
                        // The latest sender becomes the client, so replies follow one that comes
                        // back from a new port.
                        if (i == 0) client = from;
                        arrived(i == 1, std::vector<uint8_t>(buf.begin(), buf.begin() + n), now);
                    }
                }
                // Nothing overtook a held packet for 5 ms: let it go rather than keep it forever.
                for (int d = 0; d < 2; ++d) {
                    if (held[d] && now - heldSince[d] >= 5000) {
                        // It keeps the due time from its arrival: held at 1000 with a delay of
                        // 2000 it was due at 3000, so once released at 6000 it leaves in this same
                        // pass if nothing is queued ahead of it.
                        queue.push_back(std::move(*held[d]));
                        held[d].reset();
                    }
                }
                while (!queue.empty() && queue.front().dueUs <= now) {
                    due.push_back(std::move(queue.front()));
                    queue.pop_front();
                }
            }
            for (const auto& p : due) emit(p);
        }
    }
};

LossyRelay::LossyRelay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<LossyRelay> LossyRelay::start(uint16_t serverPort, const Options& options,
                                              std::string* why) {
    auto impl = std::make_unique<Impl>();
    impl->front = loopbackUdp();
    impl->back = loopbackUdp();
    if (!impl->front || !impl->back) {
        if (why) *why = "relay socket: errno " + std::to_string(errno);
        return nullptr;
    }
    impl->server.sin_family = AF_INET;
    impl->server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    impl->server.sin_port = htons(serverPort);
    impl->opts = options;
    impl->rng = options.seed ? options.seed : 1;
    // The thread uses the Impl through a plain pointer, which stays valid when the unique_ptr
    // moves into the relay because the object itself does not move.
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->run(); });
    return std::unique_ptr<LossyRelay>(new LossyRelay(std::move(impl)));
}

LossyRelay::~LossyRelay() {
    // The thread must have ended before the Impl is destroyed. Packets still queued or held are
    // discarded.
    impl_->stop.store(true);
    if (impl_->thread.joinable()) impl_->thread.join();
}

uint16_t LossyRelay::port() const {
    return localPort(impl_->front.get());
}

void LossyRelay::setOptions(const Options& options) {
    std::lock_guard lk(impl_->mu);
    impl_->opts = options;
    // Restarts the random sequence, so the same seed repeats the same rolls from here. Counters
    // carry on, and packets already queued keep their due times.
    impl_->rng = options.seed ? options.seed : 1;
}

LossyRelay::Counts LossyRelay::counts() const {
    std::lock_guard lk(impl_->mu);
    return impl_->counts;
}

}  // namespace ovrin::test

#include "support/ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "base/socket.h"

namespace ovrin::test {

namespace {
bool canBind(int type, uint16_t port) {
    Fd s(socket(AF_INET, type, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    return s && bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}
}  // namespace

uint16_t freePortTriple() {
    static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    std::uniform_int_distribution<int> pick(20000, 60000);
    for (int i = 0; i < 200; ++i) {
        auto n = static_cast<uint16_t>(pick(rng));
        if (canBind(SOCK_STREAM, n) && canBind(SOCK_DGRAM, n + 1) && canBind(SOCK_DGRAM, n + 2))
            return n;
    }
    return static_cast<uint16_t>(pick(rng));
}

}  // namespace ovrin::test

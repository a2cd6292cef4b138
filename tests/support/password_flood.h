#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace ovrin::test {

// Password guessing as a hostile neighbour does it: from each of several local addresses a few
// connections to 127.0.0.1:`port`, each sending a complete Hello with a wrong password and
// connecting again as soon as the host closes it. Runs on one thread of its own until destroyed.
class PasswordFlood {
  public:
    struct Options {
        uint16_t port = 0;
        std::vector<std::string> sources;  // local addresses (127.x) to connect from
        int connectionsEach = 4;
        std::string password = "000000";
        // A connection that got this many answers connects no more (0: no end). With one
        // connection per address: every address is told "wrong password" this many times.
        int answersEach = 0;
    };
    explicit PasswordFlood(Options options);
    ~PasswordFlood();
    PasswordFlood(const PasswordFlood&) = delete;
    PasswordFlood& operator=(const PasswordFlood&) = delete;

    // Connections that reached the host and sent their Hello.
    uint64_t attempts() const { return attempts_.load(); }
    // Of them, those the host answered with a HelloAck before closing.
    uint64_t answered() const { return answered_.load(); }
    // Connections that got their `answersEach` answers and stopped.
    uint64_t finished() const { return finished_.load(); }

  private:
    void run();

    Options opts_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> attempts_{0};
    std::atomic<uint64_t> answered_{0};
    std::atomic<uint64_t> finished_{0};
    std::thread thread_;
};

}  // namespace ovrin::test

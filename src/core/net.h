#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/socket.h"
#include "core/channel.h"
#include "core/config.h"
#include "core/headless.h"
#include "core/host_messages.h"
#include "wire/display_list.h"

// The headless client's network side: the control connection with its handshake and the
// `tcp-tx`, `tcp-rx` and `udp-rx` threads.
namespace ovrin::core::net {

// The live connection. Dropping it sets the stop flag and shuts the TCP socket down, which ends
// all three threads.
struct Connection {
    Channel<headless::Frame>::Receiver frames;
    Channel<Event>::Receiver events;
    HelloAck info;
    std::shared_ptr<headless::InputSender> input;
    std::shared_ptr<headless::Stats> stats;
    std::shared_ptr<headless::AudioQueue> audio;
    std::shared_ptr<std::atomic<bool>> stop;
    Fd tcp;

    Connection() = default;
    Connection(Connection&&) = default;
    Connection& operator=(Connection&&) = delete;
    ~Connection();
};

// How long `connect` gives the host at each step; tests shorten them.
struct ConnectLimits {
    uint32_t connectMs = 5000;    // to accept the connection, and then to take the Hello
    uint32_t helloAckMs = 15000;  // to answer the Hello
};

// Resolves, connects, sends the Hello, waits for the HelloAck and starts the threads. Errors
// carry the handshake's texts; a limit that passes names the host as silent and the limit
// ("waiting for HelloAck: the host did not answer within 15 s").
Result<Connection> connect(const std::string& host, uint16_t port, const StreamParams& params,
                           const ConnectLimits& limits = {});

// One control message from a blocking socket: (type, payload), or an error whose text says what
// ended the read ("the host closed the connection" at end of stream, "the connection was reset",
// "the connection timed out", "bad message length", "the host did not answer in time" once the
// deadline passed, or the OS's text).
struct Message {
    uint8_t type = 0;
    Bytes payload;
};
Result<Message> read_msg(int fd, std::optional<uint64_t> deadlineUs = std::nullopt);

}  // namespace ovrin::core::net

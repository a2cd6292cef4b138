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
#include "wire/display_list.h"

// The headless client's network side: the control connection with its handshake and the
// `tcp-tx`, `tcp-rx` and `udp-rx` threads.
namespace ovrin::core::net {

// The HelloAck of an accepted Hello, as this client keeps it.
struct HelloAck {
    std::vector<wire::DisplayInfo> displays;
    std::string host_name;
    uint32_t token = 0;
    uint32_t width = 0, height = 0, fps = 0, kbps = 0, display_id = 0;
    uint16_t udp_port = 0;
    bool hevc = false, audio = false, clipboard = false, telemetry = false;
    uint8_t host_os = 0;
};
// The HelloAck payload (status byte first, status 0); none when short before the host name ends.
std::optional<HelloAck> parse_hello_ack(ByteSpan payload);

namespace event {
struct CursorShape {
    uint32_t id = 0;
    uint16_t hot_x = 0, hot_y = 0, width = 0, height = 0;
    Bytes pixels;
};
struct CursorSet {
    uint32_t id = 0;
};
struct Clipboard {
    std::string text;
};
struct StreamTargets {
    uint8_t reason = 0;
    uint16_t fps = 0;
    uint32_t kbps = 0;
    uint32_t revision = 0;
};
struct Bye {
    uint8_t reason = 0;
};
struct Closed {
    std::string text;
};
}  // namespace event
using Event = std::variant<event::CursorShape, event::CursorSet, event::Clipboard,
                           event::StreamTargets, event::Bye, event::Closed>;

// Turns one control message into its event, updating the Stats targets and stream size as the
// message says; none for messages that give no event. Runs on `tcp-rx`; `lastRevision` is its
// memory of the last accepted RateUpdate.
std::optional<Event> control_event(uint8_t type, ByteSpan payload, headless::Stats& stats,
                                   std::optional<uint32_t>& lastRevision);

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

// Resolves, connects (5 s), sends the Hello, waits up to 15 s for the HelloAck and starts the
// threads. Errors carry the handshake's texts.
Result<Connection> connect(const std::string& host, uint16_t port, const StreamParams& params);

// One control message from a blocking socket: (type, payload), or an error whose text is the
// I/O failure ("failed to fill whole buffer" at end of stream, "bad message length").
struct Message {
    uint8_t type = 0;
    Bytes payload;
};
Result<Message> read_msg(int fd, std::optional<uint64_t> deadlineUs = std::nullopt);

}  // namespace ovrin::core::net

#pragma once
#include <stdexcept>
#include <string>

#include "base/socket.h"

namespace ovrin::host {

// Thrown only where a session's pieces (or the host's sockets) are created. Its printed form,
// `what()`, is the message alone; `kind` tells which piece failed.
class HostError : public std::runtime_error {
  public:
    enum class Kind { socket, capture, encoder };

    HostError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

    static HostError socket(const std::string& message) { return {Kind::socket, message}; }
    static HostError capture(const std::string& message) { return {Kind::capture, message}; }
    static HostError encoder(const std::string& message) { return {Kind::encoder, message}; }
    // A host socket that could not be opened: "<what> socket: <errno>", or
    // "<what> bind :<port>: errno <errno>".
    static HostError socket(const std::string& what, uint16_t port, const OpenedSocket& failed) {
        if (failed.failed == OpenedSocket::Step::open)
            return socket(what + " socket: " + std::to_string(failed.err));
        HostError e = socket(what + " bind :" + std::to_string(port) + ": errno " +
                             std::to_string(failed.err));
        e.bindPort_ = port;
        e.bindErrno_ = failed.err;
        return e;
    }

    Kind kind() const { return kind_; }
    // For a socket that could not be bound: its port and the errno (both 0 otherwise), so a
    // caller can tell the user which port is taken in words.
    uint16_t bindPort() const { return bindPort_; }
    int bindErrno() const { return bindErrno_; }

  private:
    Kind kind_;
    uint16_t bindPort_ = 0;
    int bindErrno_ = 0;
};

}  // namespace ovrin::host

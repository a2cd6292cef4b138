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
        return socket(what + " bind :" + std::to_string(port) + ": errno " +
                      std::to_string(failed.err));
    }

    Kind kind() const { return kind_; }

  private:
    Kind kind_;
};

}  // namespace ovrin::host

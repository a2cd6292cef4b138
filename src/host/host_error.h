#pragma once
#include <stdexcept>
#include <string>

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

    Kind kind() const { return kind_; }

  private:
    Kind kind_;
};

}  // namespace ovrin::host

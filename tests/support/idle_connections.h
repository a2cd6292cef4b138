#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/socket.h"

namespace ovrin::test {

// TCP connections to a host's control port that connect and then say nothing, as someone
// trying to lock viewers out would hold them. Closed when destroyed.
class IdleConnections {
  public:
    // Opens one more connection to 127.0.0.1:`port` from the local address `source` (any 127.x
    // address). False when it could not be made.
    bool open(const std::string& source, uint16_t port);
    size_t size() const { return fds_.size(); }
    // How many of them the host has closed so far.
    size_t closedByHost() const;

  private:
    std::vector<Fd> fds_;
};

}  // namespace ovrin::test

#pragma once
#include <string>

namespace ovrin {

// The name users gave this machine: PRETTY_HOSTNAME of /etc/machine-info, else the host name.
// `machineInfo` lets tests point at another file.
std::string computerName(const std::string& machineInfo = "/etc/machine-info");

}  // namespace ovrin

#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ovrin {

// Link kinds as the wire and the UI use them.
enum class LinkKind : uint8_t { other = 0, wired = 1, wifi = 2 };

// Kind of a network interface from /sys/class/net/<name>: `wireless` or `phy80211` present means
// Wi-Fi; an Ethernet link type (1, veth and bridges included) means wired; anything else (or no
// such interface) is other. `sysRoot` lets tests point at a fake tree.
LinkKind interfaceKind(const std::string& name, const std::string& sysRoot = "/sys/class/net");

struct Ipv4Interface {
    std::string name;
    uint32_t addr = 0;       // network byte order
    uint32_t broadcast = 0;  // network byte order; 0 when the interface has none
    uint32_t netmask = 0;    // network byte order; 0 when none is reported
    bool up = false;
    bool loopback = false;
};

// Every IPv4 address of every interface, in getifaddrs order.
std::vector<Ipv4Interface> ipv4Interfaces();

// Name of the interface carrying this IPv4 address (network order), if any.
std::optional<std::string> interfaceNameForIPv4(uint32_t addr);

// True when the interface exists and is up.
bool isInterfaceUp(const std::string& name);
// True when a link of that name exists, up or down.
bool interfaceExists(const std::string& name);

}  // namespace ovrin

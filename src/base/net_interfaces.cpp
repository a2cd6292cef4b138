/*
 * Answers questions about the machine's network interfaces from getifaddrs, the interface index
 * table and sysfs. Nothing is cached: each call takes a fresh snapshot, so two calls in a row may
 * disagree when a link changes between them. A failed getifaddrs reads as no interfaces, or as not
 * up.
 */
#include "base/net_interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <filesystem>
#include <fstream>

namespace ovrin {

LinkKind interfaceKind(const std::string& name, const std::string& sysRoot) {
    namespace fs = std::filesystem;
    // The name becomes a path component, so one that could lead out of sysRoot is turned away
    // before any file is looked at.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return LinkKind::other;
    fs::path dir = fs::path(sysRoot) / name;
    std::error_code ec;
    // Looked at before the type, because wireless interfaces commonly report the Ethernet type as
    // well.
    if (fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec)) return LinkKind::wifi;
    std::ifstream type(dir / "type");
    int t = -1;
    // ARPHRD_ETHER; loopback (772), tunnels and the like are "other".
    return (type >> t && t == 1) ? LinkKind::wired : LinkKind::other;
}

std::vector<Ipv4Interface> ipv4Interfaces() {
    std::vector<Ipv4Interface> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
        Ipv4Interface e;
        e.name = i->ifa_name;
        e.addr = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        // The broadcast address shares its storage with a point-to-point link's peer address;
        // without the flag test the peer could be taken for a broadcast address.
        if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr)
            e.broadcast = reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr;
        if (i->ifa_netmask)
            e.netmask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
        e.up = i->ifa_flags & IFF_UP;
        e.loopback = i->ifa_flags & IFF_LOOPBACK;
        out.push_back(std::move(e));
    }
    freeifaddrs(list);
    return out;
}

// Interfaces that are down match too; with the same address on several, the first listed wins.
std::optional<std::string> interfaceNameForIPv4(uint32_t addr) {
    for (const auto& i : ipv4Interfaces())
        if (i.addr == addr) return i.name;
    return std::nullopt;
}

bool isInterfaceUp(const std::string& name) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool up = false;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface can be listed once per address, but its flags belong to the interface, so
        // the first entry settles it.
        if (i->ifa_name && name == i->ifa_name) {
            up = i->ifa_flags & IFF_UP;
            break;
        }
    }
    freeifaddrs(list);
    return up;
}

bool interfaceExists(const std::string& name) {
    return if_nametoindex(name.c_str()) != 0;
}

}  // namespace ovrin

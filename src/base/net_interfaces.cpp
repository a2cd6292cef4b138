#include "base/net_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ovrin {

LinkKind interfaceKind(const std::string& name, const std::string& sysRoot) {
    namespace fs = std::filesystem;
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return LinkKind::other;
    fs::path dir = fs::path(sysRoot) / name;
    std::error_code ec;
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

std::vector<Ipv4Neighbour> ipv4Neighbours(const std::string& path) {
    std::vector<Ipv4Neighbour> out;
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // the column titles
    // "IP address  HW type  Flags  HW address  Mask  Device"
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string ip, type, flags, mac;
        if (!(fields >> ip >> type >> flags >> mac)) continue;
        // ARPHRD_ETHER, and ATF_COM: the address is known.
        if (type != "0x1" || (std::strtoul(flags.c_str(), nullptr, 16) & 0x2) == 0) continue;
        Ipv4Neighbour n;
        unsigned b[6];
        char tail;
        if (::inet_pton(AF_INET, ip.c_str(), &n.addr) != 1 ||
            std::sscanf(mac.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4],
                        &b[5], &tail) != 6)
            continue;
        for (int i = 0; i < 6; ++i) n.mac[i] = static_cast<uint8_t>(b[i]);
        out.push_back(n);
    }
    return out;
}

}  // namespace ovrin

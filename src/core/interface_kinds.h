#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ovrin::core {

// Link kinds of the interface-kind table.
namespace InterfaceKindCode {
constexpr uint8_t wired = 1;
constexpr uint8_t wifi = 2;
}  // namespace InterfaceKindCode

struct InterfaceKind {
    std::string name;
    uint8_t kind = 0;
    bool operator==(const InterfaceKind&) const = default;
};

// Process-wide list of (interface name, kind), filled once at start-up and read-only after.
// Discovery labels links from it; until it is filled every label is empty.
using InterfaceKindTable = std::vector<InterfaceKind>;

// Fills the table; false (and nothing changes) when it was filled before.
bool set_interface_kinds(InterfaceKindTable table);
// The table, or null while it is not filled yet.
const InterfaceKindTable* interface_kinds();

// This machine's interfaces with a link kind, in name order: under `root`/<if>, a `wireless` or
// `phy80211` entry means Wi-Fi (2), an ARP type of 1 (Ethernet) means wired (1); other
// interfaces are left out.
InterfaceKindTable read_interface_kinds(const std::filesystem::path& root = "/sys/class/net");

}  // namespace ovrin::core

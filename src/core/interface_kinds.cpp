/*
 * Builds a sorted list of wired and Wi-Fi interfaces from a directory and holds one such list for
 * the whole process. The first set_interface_kinds call publishes the list, and interface_kinds
 * then hands out a pointer to it without a lock, which works because the list is not written
 * again.
 */
#include "core/interface_kinds.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>

#include "base/net_interfaces.h"

namespace ovrin::core {

namespace {
std::once_flag tableOnce;
std::atomic<bool> tableReady{false};
// The LAN scanner thread reads the table while it scans, and a scan can still be under way when
// the process exits: the table is never destroyed.
InterfaceKindTable& tableStorage() {
    static auto* table = new InterfaceKindTable();
    return *table;
}
}  // namespace

bool set_interface_kinds(InterfaceKindTable table) {
    bool mine = false;
    std::call_once(tableOnce, [&] {
        tableStorage() = std::move(table);
        // Must follow the move: the release store pairs with the acquire load in interface_kinds,
        // so a reader that sees true also sees the complete table.
        tableReady.store(true, std::memory_order_release);
        mine = true;
    });
    return mine;
}

const InterfaceKindTable* interface_kinds() {
    return tableReady.load(std::memory_order_acquire) ? &tableStorage() : nullptr;
}

InterfaceKindTable read_interface_kinds(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    std::error_code ec;
    // An error ends the walk without a report; a root that cannot be opened gives an empty table.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    InterfaceKindTable out;
    for (const auto& name : names) {
        switch (interfaceKind(name, root.string())) {
            case LinkKind::wifi:
                out.push_back({name, InterfaceKindCode::wifi});
                break;
            case LinkKind::wired:
                out.push_back({name, InterfaceKindCode::wired});
                break;
            case LinkKind::other:
                break;
        }
    }
    return out;
}

}  // namespace ovrin::core

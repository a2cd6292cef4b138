#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "core/interface_kinds.h"
#include "core/session.h"
#include "wire/display_list.h"

// LAN discovery client: broadcast and unicast probes to UDP port N + 2, replies parsed into
// `Found`, this machine's own host removed, links labelled wired or Wi-Fi, the list sorted.
// Every failure is silent: a call returns what it has. IPv4 addresses are host-order numbers
// here (first octet most significant), so they sort and mask as plain integers.
namespace ovrin::core::discovery {

inline constexpr const char* wiredLabel = "有线";
inline constexpr const char* wifiLabel = "Wi-Fi";

struct LocalNet {
    std::string label;  // "有线", "Wi-Fi" or empty
    uint32_t addr = 0;
    uint32_t mask = 0;
    bool operator==(const LocalNet&) const = default;
};

struct Found {
    std::string name;
    std::vector<wire::DisplayInfo> displays;
    std::string local_link;  // this machine's side; set by `finish`
    std::string host_link;   // the host's interface that answered
    uint32_t addr = 0;       // where the reply came from
    uint16_t port = 0;       // the host's TCP control port
    uint16_t version = 0;
    uint8_t os = 0;
    bool operator==(const Found&) const = default;
};

// Listens for `duration` after broadcasting probes for control port `port`; the result is
// already finished and sorted.
std::vector<Found> discover(uint16_t port, std::chrono::milliseconds duration);
// Probes one host directly (up to three sends within `limit`); the first valid reply, with an
// empty `local_link`.
std::optional<Found> probe(const std::string& host, uint16_t port, std::chrono::milliseconds limit);
// Removes this machine's own entries, sets `local_link`, sorts.
void finish(std::vector<Found>& list);
// This machine's IPv4 addresses with kinds (1 wired, 2 Wi-Fi, 0 other), in interface order.
std::vector<std::pair<uint32_t, uint8_t>> local_links();

// Fills `native` by a 0.5 s probe of the host when it is not known yet: the display whose id
// is `display_id`, else the first main display.
void resolve_native(SessionRequest& request);

// --- Pieces, exposed for tests ----------------------------------------------------------------

struct RawInterface {
    std::string name;
    bool up = false;
    bool loopback = false;
    bool ipv4 = false;
    std::optional<uint32_t> addr, mask;
};
// The system's interface list (getifaddrs order).
std::vector<RawInterface> system_interfaces();
// The kept entries of `raw`, labelled from `table` (null: every label empty).
std::vector<LocalNet> filter_interfaces(const std::vector<RawInterface>& raw,
                                        const InterfaceKindTable* table);
std::vector<LocalNet> list_interfaces();

// Sorted, de-duplicated probe targets. `fallback` is asked only when `nets` is empty; it gives
// the local address the route toward the private ranges leaves from.
std::vector<uint32_t> probe_targets(const std::vector<LocalNet>& nets,
                                    const std::function<std::optional<uint32_t>()>& fallback);
std::optional<Found> parse_probe_reply(ByteSpan packet, uint32_t sender);
// Any machine on the LAN may answer a probe with any number of distinct replies (each with
// another name, port or display), and from any number of addresses it holds. So that such a peer
// cannot push real hosts out of the list, each answering address keeps at most `maxPerAddress`
// entries, and the whole list at most `maxFound`, shared fairly among the answering addresses:
// once the list is full, a reply from an address holding k entries takes the place of the newest
// entry of the address holding the most, when that one holds k + 2 or more; otherwise the reply
// is dropped. So the addresses' counts end up within one of each other, and a real host, which
// answers from an address of its own with one reply, keeps its entry beside a peer with many
// addresses. Only past `maxFound` answering addresses does a newcomer find no room.
// `--discover` and the devices page list what `discover` returns.
inline constexpr size_t maxPerAddress = 16;
inline constexpr size_t maxFound = 256;
enum class Merged {
    added,      // appended to the list
    repeated,   // already listed, or a loopback echo of a listed host: nothing changed
    displaced,  // appended in place of the newest entry of an address holding more
    dropped,    // the bounds dropped the reply: its sender holds its share already
};
// Adds one reply to the list of `discover`, dropping repeats and loopback echoes and keeping the
// bounds above. Takes time bounded by the list's size, which the bounds keep small.
Merged merge_reply(std::vector<Found>& list, Found reply);
// True when the bounds would drop any new reply from `addr` (host order): it holds
// `maxPerAddress` entries, or the list is full and no address holds two more than it. `discover`
// has the kernel drop such a sender's datagrams for the rest of the scan.
bool holds_its_share(const std::vector<Found>& list, uint32_t addr);
// `finish` with its system look-ups given: `route` answers which local address reaches an
// address.
void finish_with(std::vector<Found>& list, const std::vector<LocalNet>& nets,
                 const std::function<std::optional<uint32_t>(uint32_t)>& route);
// The display a session would show: the one with `display_id`, else the first main display.
std::optional<std::pair<uint32_t, uint32_t>> native_size(
    const std::vector<wire::DisplayInfo>& displays, uint32_t display_id);

}  // namespace ovrin::core::discovery

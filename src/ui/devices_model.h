#pragma once
// What the devices page shows for a host, as plain values: the texts of a found or remembered
// host's row and the list of remembered hosts that are not online. Pure; any thread.
#include <QString>
#include <vector>

#include "core/config.h"
#include "core/discovery.h"

namespace ovrin::ui {

struct DeviceRow {
    QString title;
    QString subtitle;
    QString badge;  // empty: none
    bool operator==(const DeviceRow&) const = default;
};

// "Mac", "Windows" or empty.
QString os_badge(uint8_t os);
DeviceRow found_row(const core::discovery::Found& host);
DeviceRow recent_row(const core::SavedHost& host);
// The saved hosts in their order, without those some found host answers for (same dotted
// address and port).
std::vector<core::SavedHost> recent_hosts(const std::vector<core::SavedHost>& saved,
                                          const std::vector<core::discovery::Found>& found);

}  // namespace ovrin::ui

/*
 * Turns host records into the strings a device row displays, and picks out the saved hosts that
 * the last scan did not find. The functions keep no state and return fresh values, so the devices
 * page can call them on every refresh and compare the results with what it already shows.
 */
#include "ui/devices_model.h"

#include "ui/state.h"
#include "ui/threads.h"

namespace ovrin::ui {

// Any other value gives an empty badge, which the row then hides.
QString os_badge(uint8_t os) {
    if (os == 0) return "Mac";
    if (os == 1) return "Windows";
    return {};
}

DeviceRow found_row(const core::discovery::Found& host) {
    const QString addr = QString::fromStdString(ipv4_dotted(host.addr));
    const QString local = QString::fromStdString(host.local_link);
    const QString remote = QString::fromStdString(host.host_link);
    QString link = addr;
    if (!local.isEmpty() && !remote.isEmpty())
        link = QString("%1  ·  本机%2 → 对方%3").arg(addr, local, remote);
    else if (!local.isEmpty())
        link = QString("%1  ·  本机%2").arg(addr, local);
    else if (!remote.isEmpty())
        link = QString("%1  ·  对方%2").arg(addr, remote);

    QString subtitle = link;
    // Shows the size of the first display marked main, or of the first in the list when none is
    // marked. The count is added from two displays on; a host that lists none keeps just the link
    // text.
    if (!host.displays.empty()) {
        const auto* main = &host.displays.front();
        for (const auto& d : host.displays)
            if (d.isMain) {
                main = &d;
                break;
            }
        if (host.displays.size() == 1)
            subtitle =
                QString("%1  ·  %2×%3").arg(link).arg(main->pixelWidth).arg(main->pixelHeight);
        else
            subtitle = QString("%1  ·  %2×%3  ·  %4 个显示器")
                           .arg(link)
                           .arg(main->pixelWidth)
                           .arg(main->pixelHeight)
                           .arg(host.displays.size());
    }
    return {QString::fromStdString(host.name), subtitle, os_badge(host.os)};
}

DeviceRow recent_row(const core::SavedHost& host) {
    const QString addr = QString::fromStdString(host.addr);
    const QString shown = QString::fromStdString(host_text(host.addr, host.port));
    // A host saved without a name is titled by its address alone; the subtitle carries the port as
    // well.
    return {host.name.empty() ? addr : QString::fromStdString(host.name),
            QString("%1  ·  离线或未响应").arg(shown), host.os ? os_badge(*host.os) : QString()};
}

std::vector<core::SavedHost> recent_hosts(const std::vector<core::SavedHost>& saved,
                                          const std::vector<core::discovery::Found>& found) {
    std::vector<core::SavedHost> out;
    for (const auto& h : saved) {
        bool online = false;
        for (const auto& f : found)
            if (f.port == h.port && ipv4_dotted(f.addr) == h.addr) {
                online = true;
                break;
            }
        if (!online) out.push_back(h);
    }
    return out;
}

}  // namespace ovrin::ui

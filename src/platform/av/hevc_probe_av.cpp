// The HEVC hardware-decode query: FFmpeg opens each VAAPI render node, libva lists its profiles.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/hevc_probe.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_vaapi.h>
#include <va/va.h>
}

namespace ovrin::platform {
namespace {

// Answers whether one of the machine's VAAPI render nodes can decode HEVC Main, and keeps that
// answer for the life of the process. The first query collects the nodes, opens them one after
// another in name order and stops at the first that qualifies. A node qualifies when its driver
// lists the HEVC Main profile and, for that profile, the VLD entry point, which stands for full
// bitstream decoding; a driver may list the profile for encoding alone.
bool displayDecodesHevc(VADisplay display) {
    const int maxProfiles = vaMaxNumProfiles(display);
    if (maxProfiles <= 0) return false;
    std::vector<VAProfile> profiles(static_cast<size_t>(maxProfiles));
    int count = 0;
    if (vaQueryConfigProfiles(display, profiles.data(), &count) != VA_STATUS_SUCCESS) return false;
    // Cut to the reported count so that unfilled slots are not searched; the clamp keeps the size
    // within the buffer.
    profiles.resize(static_cast<size_t>(std::clamp(count, 0, maxProfiles)));
    if (std::find(profiles.begin(), profiles.end(), VAProfileHEVCMain) == profiles.end())
        return false;
    const int maxEntrypoints = vaMaxNumEntrypoints(display);
    if (maxEntrypoints <= 0) return false;
    std::vector<VAEntrypoint> entrypoints(static_cast<size_t>(maxEntrypoints));
    int entries = 0;
    if (vaQueryConfigEntrypoints(display, VAProfileHEVCMain, entrypoints.data(), &entries) !=
        VA_STATUS_SUCCESS)
        return false;
    entrypoints.resize(static_cast<size_t>(std::clamp(entries, 0, maxEntrypoints)));
    return std::find(entrypoints.begin(), entrypoints.end(), VAEntrypointVLD) != entrypoints.end();
}

bool nodeDecodesHevc(const std::string& node) {
    AVBufferRef* device = nullptr;
    if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0) < 0)
        return false;
    auto* hw = reinterpret_cast<AVHWDeviceContext*>(device->data);
    auto* va = static_cast<AVVAAPIDeviceContext*>(hw->hwctx);
    const bool yes = va && va->display && displayDecodesHevc(va->display);
    // The display belongs to this device context, so the profile query must be finished before the
    // reference goes.
    av_buffer_unref(&device);
    return yes;
}

bool probe() {
    // Only render nodes: letting FFmpeg pick a default would also try the X display, which a
    // headless client or a machine without a GPU must not depend on.
    std::vector<std::string> nodes;
    // Without a /dev/dri directory the error code makes the range empty instead of throwing, and
    // the answer is false.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec))
        if (e.path().filename().string().starts_with("renderD")) nodes.push_back(e.path());
    std::sort(nodes.begin(), nodes.end());
    return std::any_of(nodes.begin(), nodes.end(), nodeDecodesHevc);
}

}  // namespace

bool hevcDecodeSupported() {
    static const bool supported = probe();
    return supported;
}

}  // namespace ovrin::platform

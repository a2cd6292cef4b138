#pragma once
#include <cstdint>
#include <optional>

#include "base/bytes.h"

namespace ovrin::wire {

// The viewer's periodic report (schema 2: 112 bytes). Times are u32 microseconds clamped by the
// writer; totals run from the start of the session and wrap at 2^32.
struct ClientTelemetry {
    uint8_t schema = 2;
    uint8_t flags = 0;  // bit 0 clockValid, bit 1 vsync, bit 2 tearing
    uint16_t intervalMs = 0;
    uint32_t seq = 0;
    uint32_t lastFrameId = 0;
    uint32_t rttMinUs = 0;
    uint32_t rttP95Us = 0;
    uint32_t capToRxAvgUs = 0;
    uint32_t capToRxP95Us = 0;
    uint32_t reasmAvgUs = 0;
    uint32_t reasmP95Us = 0;
    uint32_t queueAvgUs = 0;
    uint32_t queueP95Us = 0;
    uint32_t decodeAvgUs = 0;
    uint32_t decodeP95Us = 0;
    uint32_t presentAvgUs = 0;
    uint32_t presentP95Us = 0;
    uint32_t e2eAvgUs = 0;
    uint32_t e2eP95Us = 0;
    uint32_t framesRx = 0;
    uint32_t framesRendered = 0;
    uint32_t dropsNet = 0;
    uint32_t dropsDecode = 0;
    uint32_t nacksSent = 0;
    uint32_t keyframeReqs = 0;
    uint32_t pktsExpected = 0;
    uint32_t pktsMissingOrig = 0;
    uint16_t mftQueuedMax = 0;
    uint16_t decodeQueueMax = 0;
    uint32_t pktsExpectedBig = 0;
    uint32_t pktsMissingBig = 0;

    static constexpr size_t size = 112;
    static constexpr uint8_t clockValid = 1;

    void encode(ByteWriter& w) const;
    // Reader positioned at the record: at least 104 bytes, schema not 0; schema 1 has no tail.
    static std::optional<ClientTelemetry> decode(ByteReader& r);
    bool operator==(const ClientTelemetry&) const = default;
};

// Clamps a microsecond figure into the u32 field.
inline uint32_t clampUs(uint64_t us) { return us > 0xFFFFFFFFULL ? 0xFFFFFFFFU : static_cast<uint32_t>(us); }

}  // namespace ovrin::wire

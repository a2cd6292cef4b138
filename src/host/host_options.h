#pragma once
#include <cstdint>
#include <string>

namespace ovrin::host {

// The host's settings, copied into the control server and into every session.
struct HostOptions {
    // TCP control port N; the UDP media server listens on N+1 and discovery on N+2.
    uint16_t port = 47800;
    // Upper bounds for what a viewer may ask for in Hello.
    int64_t maxFps = 144;
    int64_t maxBitrateKbps = 400000;
    // Pixels per 1/120 wheel unit for injected scrolling.
    double scrollScale = 0.4;
    // The telemetry JSON Lines file; empty disables the telemetry log.
    std::string telemetryLogPath;
};

}  // namespace ovrin::host

#pragma once

namespace ovrin::platform {

// Whether this machine can decode HEVC in hardware: a VAAPI render node whose driver offers the
// HEVC Main profile with a decode entry point. False without a GPU, so "auto" picks H.264 there.
// The first call asks the driver (tens of milliseconds); the answer is kept for the process.
bool hevcDecodeSupported();

}  // namespace ovrin::platform

#pragma once
// The private X servers the capture tests run on: a failed start fails the test with the reason,
// and one layout of two monitors of different sizes, the primary on the right.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/xvfb.h"

namespace ovrin::test {

inline std::unique_ptr<Xvfb> startXvfb(const Xvfb::Options& o) {
    std::string why;
    auto x = Xvfb::start(o, &why);
    EXPECT_TRUE(x) << why;
    return x;
}

// 3200 x 1080: HDMI-1 1280 x 1024 at the origin, DP-1 (primary) 1920 x 1080 beside it.
inline Xvfb::Options twoMonitors() {
    Xvfb::Options o;
    o.width = 3200;
    o.height = 1080;
    o.monitors = {{"HDMI-1", 1280, 1024, 0, 0, false}, {"DP-1", 1920, 1080, 1280, 0, true}};
    return o;
}

}  // namespace ovrin::test

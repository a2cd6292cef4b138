#pragma once
#include <cstdint>
#include <memory>
#include <vector>

namespace ovrin::platform {

// One captured (or scaled) picture in planar 4:2:0, BT.601 limited range: what the encoder takes.
// Width and height are even. Frames are shared read-only once handed on; a producer that wants to
// reuse storage keeps its own pool.
struct I420Frame {
    int width = 0;
    int height = 0;
    int strideY = 0;
    int strideUV = 0;
    std::vector<uint8_t> data;  // Y plane, then U, then V

    uint8_t* y() { return data.data(); }
    uint8_t* u() { return data.data() + static_cast<size_t>(strideY) * height; }
    uint8_t* v() { return u() + static_cast<size_t>(strideUV) * (height / 2); }
    const uint8_t* y() const { return data.data(); }
    const uint8_t* u() const { return data.data() + static_cast<size_t>(strideY) * height; }
    const uint8_t* v() const { return u() + static_cast<size_t>(strideUV) * (height / 2); }

    // Allocates planes for an even width × height with tight strides.
    static std::shared_ptr<I420Frame> make(int width, int height) {
        auto f = std::make_shared<I420Frame>();
        f->width = width;
        f->height = height;
        f->strideY = width;
        f->strideUV = width / 2;
        f->data.resize(static_cast<size_t>(width) * height +
                       2 * static_cast<size_t>(width / 2) * (height / 2));
        return f;
    }
};

using FramePtr = std::shared_ptr<const I420Frame>;

}  // namespace ovrin::platform

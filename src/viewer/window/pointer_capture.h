#pragma once
// What the viewer window does with the user's mouse: positions mapped onto the video as the
// host's 0..65535, buttons, the wheel's fractions carried between events, and game mode's
// relative motion from the pointer device itself. Plain events in, messages out through
// callbacks: no window, no toolkit.
#include <QPointF>
#include <QRectF>
#include <cstdint>
#include <functional>

namespace ovrin::viewer {

class PointerCapture {
  public:
    struct Output {
        std::function<void(uint16_t x, uint16_t y)> absolute;
        std::function<void(int16_t dx, int16_t dy)> relative;
        std::function<void(uint8_t button, bool down, uint16_t x, uint16_t y, bool noPosition)>
            button;
        std::function<void(int16_t dx, int16_t dy)> scroll;  // 1/120 wheel units
    };
    explicit PointerCapture(Output out) : out_(std::move(out)) {}

    // Game mode's held pointer: motion comes from `deviceMotion` only and buttons carry no
    // position. Locking or unlocking drops any fraction of a pixel still pending.
    void setLocked(bool locked);
    bool locked() const { return locked_; }

    // The pointer moved to `pos` (view coordinates) over a view showing the video at `video`:
    // its position on the host, unless the pointer is held.
    void moved(QPointF pos, const QRectF& video);
    // The pointer device moved by (dx, dy) pixels (y downwards), however the pointer was warped
    // meanwhile: sent relative while held, in whole pixels, fractions carried to the next move.
    void deviceMotion(double dx, double dy);
    // A button (0 left, 1 right, 2 middle, 3 and 4 the side buttons; above 4 ignored).
    void button(int button, bool down, QPointF pos, const QRectF& video);
    // A wheel turn: `precise` devices report pixels, notched wheels notches (1 per notch); x to
    // the right, y away from the user.
    void wheel(bool precise, double dx, double dy);

  private:
    Output out_;
    bool locked_ = false;
    double motionX_ = 0, motionY_ = 0;
    double scrollX_ = 0, scrollY_ = 0;
};

}  // namespace ovrin::viewer

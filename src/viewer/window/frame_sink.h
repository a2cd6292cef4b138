#pragma once
#include <QImage>
#include <QSize>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/picture_scaler.h"
#include "viewer/video_renderer.h"

namespace ovrin::viewer {

// Where the renderer's decoded pictures become something the view can paint. Pictures arrive on
// the renderer's queue ("ovrin.viewer.video"); the view takes the newest image on the GUI thread.
// Nothing queues: an image not yet taken is replaced by a newer one, and at most one wake-up is
// outstanding at a time.
class FrameSink : public VideoLayer {
  public:
    struct Stats {
        uint64_t converted = 0;  // images made from pictures
        uint64_t replaced = 0;   // images replaced by a newer one before the view took them
    };

    // GUI thread: the size in device pixels pictures are made at from now on (the view's video
    // rectangle). A change re-makes the newest picture at once, so a still stream is not left
    // scaled after a resize.
    virtual void setTargetSize(QSize size) = 0;
    // GUI thread: the newest image not yet taken, if any, with its picture's times. `cleared` is
    // set when the picture was removed (a codec change) since the last call.
    virtual std::optional<QImage> takeImage(bool* cleared = nullptr,
                                            PictureTimes* times = nullptr) = 0;
    // GUI thread: an image the view no longer shows, for reuse.
    virtual void recycle(QImage image) = 0;
    // Called on whatever thread produced the image, when one is waiting and no earlier wake-up is
    // outstanding; it must only post to the GUI thread. Set before the first picture arrives.
    virtual void setWakeUp(std::function<void()> wake) = 0;
    virtual Stats stats() const = 0;
};

// A 32-bit image with the room behind its last row that a PictureScaler writes into; null when
// memory is short.
QImage scalerImage(QSize size);

// The default sink: converts each picture with libswscale straight into a 32-bit image of the
// target size, so the view paints it without scaling.
class RasterFrameSink final : public FrameSink {
  public:
    RasterFrameSink();
    // With the scalers given: the renderer queue's and the GUI thread's.
    RasterFrameSink(std::unique_ptr<platform::PictureScaler> queueScaler,
                    std::unique_ptr<platform::PictureScaler> guiScaler);

    void display(platform::PicturePtr picture, PictureTimes times) override;
    void clear() override;

    void setTargetSize(QSize size) override;
    std::optional<QImage> takeImage(bool* cleared = nullptr,
                                    PictureTimes* times = nullptr) override;
    void recycle(QImage image) override;
    void setWakeUp(std::function<void()> wake) override;
    Stats stats() const override;

  private:
    // Makes an image of `size` from `picture` with `scaler`; a null image on failure.
    QImage convert(platform::PictureScaler& scaler, const platform::DecodedPicture& picture,
                   QSize size);
    // Offers `image`, made from `from`, to the view: dropped when `from` is no longer the newest
    // picture or the target size changed while it was made (what replaced either makes its own).
    void publish(QImage image, PictureTimes times, const platform::PicturePtr& from);

    // Renderer queue only.
    std::unique_ptr<platform::PictureScaler> queueScaler_;
    // GUI thread only.
    std::unique_ptr<platform::PictureScaler> guiScaler_;

    mutable std::mutex mu_;
    QSize target_;
    platform::PicturePtr last_;
    std::optional<QImage> pending_;
    PictureTimes pendingTimes_;
    bool cleared_ = false;
    bool wakePending_ = false;
    std::vector<QImage> spare_;
    std::shared_ptr<const std::function<void()>> wake_;
    Stats stats_;
};

}  // namespace ovrin::viewer

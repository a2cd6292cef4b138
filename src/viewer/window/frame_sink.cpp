#include "viewer/window/frame_sink.h"

#include <cstdlib>

namespace ovrin::viewer {

namespace {
// Images kept for reuse: the one being converted, the one waiting and the one on screen.
constexpr size_t kSpareImages = 3;
}  // namespace

QImage scalerImage(QSize size) {
    if (size.isEmpty()) return {};
    const qsizetype stride = qsizetype{size.width()} * 4;
    size_t bytes = size_t(stride) * size_t(size.height()) + platform::pictureScalerTailBytes;
    bytes = (bytes + 63) / 64 * 64;  // aligned_alloc wants a multiple of the alignment
    void* data = std::aligned_alloc(64, bytes);
    if (!data) return {};
    return QImage(
        static_cast<uchar*>(data), size.width(), size.height(), stride, QImage::Format_RGB32,
        [](void* p) { std::free(p); }, data);
}

RasterFrameSink::RasterFrameSink()
    : RasterFrameSink(platform::PictureScaler::create(), platform::PictureScaler::create()) {}

RasterFrameSink::RasterFrameSink(std::unique_ptr<platform::PictureScaler> queueScaler,
                                 std::unique_ptr<platform::PictureScaler> guiScaler)
    : queueScaler_(std::move(queueScaler)), guiScaler_(std::move(guiScaler)) {}

QImage RasterFrameSink::convert(platform::PictureScaler& scaler,
                                const platform::DecodedPicture& picture, QSize size) {
    QImage image;
    {
        std::lock_guard lock(mu_);
        for (auto it = spare_.begin(); it != spare_.end(); ++it)
            if (it->size() == size) {
                image = std::move(*it);
                spare_.erase(it);
                break;
            }
        // Spares of another size (the view was resized) would hold their places for good, and
        // every picture from then on would be made in a freshly allocated, cold image.
        std::erase_if(spare_, [&](const QImage& i) { return i.size() != size; });
    }
    uchar* bits = nullptr;
    if (!image.isNull()) {
        // A spare still shared with a painter would be copied here into an image without the
        // scaler's room behind it.
        const uchar* before = image.constBits();
        bits = image.bits();
        if (bits != before) image = QImage();
    }
    if (image.isNull()) {
        image = scalerImage(size);
        if (image.isNull()) return {};
        bits = image.bits();
    }
    if (!scaler.convert(picture, bits, static_cast<int>(image.bytesPerLine()), size.width(),
                        size.height()))
        return {};
    return image;
}

void RasterFrameSink::publish(QImage image, PictureTimes times, const platform::PicturePtr& from) {
    std::shared_ptr<const std::function<void()>> wake;
    {
        std::lock_guard lock(mu_);
        ++stats_.converted;
        // A frame made at the old size while the view was resized, or the picture remade for a
        // resize while a newer one came (or the picture was removed): shown, it would stay until
        // the next frame, which on a still screen may be long.
        if (from != last_ || image.size() != target_) {
            if (image.size() == target_ && spare_.size() < kSpareImages)
                spare_.push_back(std::move(image));
            return;
        }
        if (pending_) {
            ++stats_.replaced;
            if (spare_.size() < kSpareImages) spare_.push_back(std::move(*pending_));
        }
        pending_ = std::move(image);
        pendingTimes_ = times;
        if (!wakePending_) {
            wakePending_ = true;
            wake = wake_;
        }
    }
    if (wake && *wake) (*wake)();
}

void RasterFrameSink::display(platform::PicturePtr picture, PictureTimes times) {
    if (!picture) return;
    QSize size;
    {
        std::lock_guard lock(mu_);
        last_ = picture;
        size = target_;
    }
    if (size.isEmpty()) return;
    QImage image = convert(*queueScaler_, *picture, size);
    if (!image.isNull()) publish(std::move(image), times, picture);
}

void RasterFrameSink::clear() {
    std::shared_ptr<const std::function<void()>> wake;
    {
        std::lock_guard lock(mu_);
        last_.reset();
        pending_.reset();
        cleared_ = true;
        if (!wakePending_) {
            wakePending_ = true;
            wake = wake_;
        }
    }
    if (wake && *wake) (*wake)();
}

void RasterFrameSink::setTargetSize(QSize size) {
    platform::PicturePtr picture;
    {
        std::lock_guard lock(mu_);
        if (size == target_) return;
        target_ = size;
        picture = last_;
    }
    if (!picture || size.isEmpty()) return;
    QImage image = convert(*guiScaler_, *picture, size);
    // The same picture again, not a new frame: no times, so it is not counted as one.
    if (!image.isNull()) publish(std::move(image), PictureTimes{}, picture);
}

std::optional<QImage> RasterFrameSink::takeImage(bool* cleared, PictureTimes* times) {
    std::lock_guard lock(mu_);
    wakePending_ = false;
    if (cleared) *cleared = cleared_;
    if (times) *times = pendingTimes_;
    cleared_ = false;
    std::optional<QImage> out = std::move(pending_);
    pending_.reset();
    return out;
}

void RasterFrameSink::recycle(QImage image) {
    if (image.isNull()) return;
    std::lock_guard lock(mu_);
    if (spare_.size() < kSpareImages) spare_.push_back(std::move(image));
}

void RasterFrameSink::setWakeUp(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    wake_ = std::make_shared<const std::function<void()>>(std::move(wake));
}

FrameSink::Stats RasterFrameSink::stats() const {
    std::lock_guard lock(mu_);
    return stats_;
}

}  // namespace ovrin::viewer

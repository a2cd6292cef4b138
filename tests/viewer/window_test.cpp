// The viewer window on Qt's offscreen platform: its geometry, the remote cursor store, the frame
// sink's newest-wins hand-over, and a controller on a session with the scripted fake host
// (pictures shown, viewport sent, every close path reported exactly once).
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QWheelEvent>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/fake_host.h"
#include "viewer/test_card.h"
#include "viewer/window/frame_sink.h"
#include "viewer/window/remote_cursor.h"
#include "viewer/window/viewer_controller.h"
#include "viewer/window/viewer_geometry.h"
#include "viewer/window_fixture.h"
#include "wire/control.h"

namespace ovrin::viewer {
namespace {

using namespace std::chrono_literals;
using test::countReceived;
using test::pumpUntil;

const auto* const kQt = testing::AddGlobalTestEnvironment(new test::QtWindowEnvironment(
    test::QtWindowEnvironment::Platform::offscreen, "viewer_window_tests"));

uint32_t rgbAt(const QImage& img, int x, int y) {
    return img.pixel(x, y) & 0xFFFFFF;
}
bool near(uint32_t a, uint32_t b, int tol) {
    for (int s = 0; s < 24; s += 8)
        if (std::abs(int((a >> s) & 0xFF) - int((b >> s) & 0xFF)) > tol) return false;
    return true;
}
// The card's four quadrant centres inside `r` of `img`.
void expectTestCard(const QImage& img, const QRect& r, const char* what) {
    for (int q = 0; q < 4; ++q) {
        const int x = r.x() + r.width() / 4 + (q % 2) * r.width() / 2;
        const int y = r.y() + r.height() / 4 + (q / 2) * r.height() / 2;
        EXPECT_TRUE(near(rgbAt(img, x, y), test::kTestCardRgb[q], 16))
            << what << " quadrant " << q << " at " << x << "," << y << ": " << std::hex
            << rgbAt(img, x, y);
    }
}

platform::PicturePtr cardPicture(int w, int h) {
    auto frame = test::testCard(w, h, 0);
    auto p = std::make_shared<platform::DecodedPicture>();
    p->width = w;
    p->height = h;
    p->y = frame->y();
    p->u = frame->u();
    p->v = frame->v();
    p->strideY = frame->strideY;
    p->strideUV = frame->strideUV;
    p->storage = frame;
    return p;
}

// --- geometry ----------------------------------------------------------------------------------

TEST(ViewerGeometry, VideoRectFitsTheStreamCentredOrIsTheBoundsWhenEitherIsEmpty) {
    struct Case {
        QRectF bounds;
        QSizeF stream;
        QRectF want;
    };
    const Case cases[] = {
        {{0, 0, 1000, 1000}, {1920, 1080}, {0, 218.75, 1000, 562.5}},
        {{0, 0, 1000, 500}, {1920, 1080}, {55.55555555555557, 0, 888.8888888888889, 500}},
        {{0, 0, 0, 500}, {1920, 1080}, {0, 0, 0, 500}},
        {{0, 0, 800, 600}, {0, 1080}, {0, 0, 800, 600}},
        {{0, 0, 800, 600}, {1920, 0}, {0, 0, 800, 600}},
    };
    for (const auto& c : cases) {
        const QRectF r = videoRect(c.bounds, c.stream);
        EXPECT_NEAR(r.x(), c.want.x(), 1e-9);
        EXPECT_NEAR(r.y(), c.want.y(), 1e-9);
        EXPECT_NEAR(r.width(), c.want.width(), 1e-9);
        EXPECT_NEAR(r.height(), c.want.height(), 1e-9);
    }
}

TEST(ViewerGeometry, FirstContentSizeNeverAboveOneToOneNorEightyFivePercentOfTheScreen) {
    struct Case {
        QSizeF stream, screen;
        QSize want;
    };
    const Case cases[] = {
        {{1280, 720}, {2560, 1440}, {1280, 720}},   // fits at 1:1
        {{2560, 1440}, {1920, 1080}, {1590, 894}},  // height bound: (1080-28)*0.85 = 894.2
        {{3840, 1080}, {1920, 1080}, {1632, 459}},  // width bound: 1920*0.85
        {{16, 9}, {1920, 1080}, {16, 9}},
    };
    for (const auto& c : cases) EXPECT_EQ(initialContentSize(c.stream, c.screen), c.want);
}

// A new stream shape keeps the content's height, within the room the screen leaves, never above
// 1:1 and never under the least size, which itself shrinks to fit the room.
TEST(ViewerGeometry, ANewStreamShapeKeepsTheHeightInsideTheRoomNeverAboveOneToOne) {
    struct Case {
        const char* name;
        QSize content;
        QSizeF stream, room;
        QSize minimum, want;
    };
    const Case cases[] = {
        // 1280×1080 shown 778×656 on a 1280×800 screen, then a 640×1080 display.
        {"narrower display", {778, 656}, {640, 1080}, {1280, 740}, {320, 540}, {388, 656}},
        {"wider display", {388, 656}, {1280, 1080}, {1280, 740}, {320, 270}, {777, 656}},
        {"never above 1:1", {700, 656}, {400, 300}, {1280, 740}, {320, 240}, {400, 300}},
        {"room bounds the height", {500, 700}, {1080, 1920}, {1280, 600}, {320, 568}, {337, 600}},
        {"room bounds the width", {400, 600}, {3840, 1080}, {1000, 740}, {320, 90}, {1000, 281}},
        {"least size wins", {300, 100}, {1920, 1080}, {1280, 740}, {320, 180}, {320, 180}},
        // QT_SCALE_FACTOR=2 on a 1280×800 screen: 640×400 logical, less frame and toolbar.
        {"small scaled screen", {375, 316}, {640, 1080}, {640, 330}, {195, 330}, {195, 330}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(minimumContentSize(c.stream, c.room), c.minimum);
        const QSize got = refitContentSize(c.content, c.stream, c.room, c.minimum);
        EXPECT_EQ(got, c.want);
        EXPECT_LE(got.width(), c.room.width());
        EXPECT_LE(got.height(), c.room.height());
        EXPECT_LE(std::abs(got.width() * c.stream.height() - got.height() * c.stream.width()),
                  std::max(c.stream.width(), c.stream.height()));
    }
    // Without a screen to measure, only the stream bounds the size.
    EXPECT_EQ(minimumContentSize({640, 1080}, {}), QSize(320, 540));
}

// The most a window may grow: a window manager that keeps the stream's shape takes the width
// first and makes the height follow it, so the width is bounded where the height meets the room.
TEST(ViewerGeometry, TheLargestContentKeepsTheShapeInsideTheRoom) {
    struct Case {
        const char* name;
        QSizeF stream, room;
        bool keepShape;
        QSize want;
    };
    const Case cases[] = {
        {"tall stream, held by the height", {900, 1080}, {1270, 730}, true, {608, 730}},
        {"wide stream, held by the width", {1920, 1080}, {1000, 730}, true, {1000, 562}},
        {"bars beside the picture: the room itself",
         {480, 1080},
         {1270, 730.5},
         false,
         {1270, 730}},
        {"no screen to measure", {900, 1080}, {}, true, {16777215, 16777215}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(maximumContentSize(c.stream, c.room, c.keepShape), c.want) << c.name;
}

TEST(ViewerGeometry, ShapesWithinOnePercentAreTheSame) {
    EXPECT_TRUE(sameShape({1280, 1080}, {1280, 1080}));
    EXPECT_TRUE(sameShape({1066, 900}, {1280, 1080}));  // the host's even sizes
    EXPECT_FALSE(sameShape({900, 1080}, {1280, 1080}));
    EXPECT_FALSE(sameShape({1280, 1080}, {1300, 1080}));
}

TEST(ViewerGeometry, OverlayIsAtMost640WideAndNeverWiderThanTheViewLess16) {
    EXPECT_EQ(statsOverlayRect({1920, 1080}), QRectF(8, 8, 640, 20));
    EXPECT_EQ(statsOverlayRect({300, 200}), QRectF(8, 8, 284, 20));
    EXPECT_EQ(statsOverlayRect({10, 200}), QRectF(8, 8, 0, 20));
}

TEST(ViewerGeometry, PositionsAreNormalisedToTheVideoAndClampedInTheBars) {
    const QRectF video(100, 0, 800, 600);
    struct Case {
        QPointF p;
        RemotePoint want;
    };
    const Case cases[] = {
        {{100, 0}, {0, 0}},      {{900, 600}, {65535, 65535}}, {{500, 300}, {32767, 32767}},
        {{20, 300}, {0, 32767}}, {{990, -5}, {65535, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(normalizedPosition(c.p, video), c.want) << c.p.x();
}

// --- remote cursor -----------------------------------------------------------------------------

TEST(RemoteCursor, ImagesOfTheWrongByteCountOrEmptySizeAreRefused) {
    EXPECT_FALSE(cursorImage(16, 16, Bytes(1023)));
    EXPECT_FALSE(cursorImage(0, 16, Bytes(0)));
    EXPECT_FALSE(cursorImage(-4, -4, Bytes(64)));
    // A size whose product would overflow 32 bits is not taken for a small byte count.
    EXPECT_FALSE(cursorImage(65536, 65536, Bytes(16)));
    Bytes px = {10, 20, 30, 128};  // B G R A, straight alpha
    auto img = cursorImage(1, 1, px);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->pixel(0, 0), qRgba(30, 20, 10, 128));
}

TEST(RemoteCursor, StoreIsBoundedAndKeepsTheShapeInUse) {
    RemoteCursors c;
    QImage img(2, 2, QImage::Format_ARGB32);
    c.store(1, {QPoint(0, 0), img});
    for (uint32_t id = 2; id < 2 + RemoteCursors::kMaxShapes * 2; ++id) {
        c.store(id, {QPoint(0, 0), img});
        c.select(1);  // the first stays in use throughout
    }
    EXPECT_EQ(c.size(), RemoteCursors::kMaxShapes);
    ASSERT_NE(c.current(), nullptr);
    EXPECT_EQ(c.currentId(), 1u);
    c.select(5);  // long gone
    EXPECT_EQ(c.current(), nullptr);
}

// --- frame sink --------------------------------------------------------------------------------

TEST(RasterFrameSink, ConvertsAtTheTargetSizeAndOnlyTheNewestWaitsWithOneWakeUp) {
    RasterFrameSink sink;
    std::atomic<int> wakes{0};
    sink.setWakeUp([&] { ++wakes; });
    sink.display(cardPicture(320, 240), {});  // no target yet: kept, nothing made
    EXPECT_EQ(wakes, 0);
    sink.setTargetSize(QSize(160, 120));  // the kept picture is made at once
    EXPECT_EQ(wakes, 1);
    for (int i = 0; i < 3; ++i) sink.display(cardPicture(320, 240), {});
    EXPECT_EQ(wakes, 1);  // still the first one outstanding
    EXPECT_EQ(sink.stats().replaced, 3u);
    auto img = sink.takeImage();
    ASSERT_TRUE(img);
    EXPECT_EQ(img->size(), QSize(160, 120));
    expectTestCard(*img, img->rect(), "sink");
    EXPECT_FALSE(sink.takeImage());
    sink.display(cardPicture(320, 240), {});
    EXPECT_EQ(wakes, 2);

    bool cleared = false;
    sink.clear();
    EXPECT_FALSE(sink.takeImage(&cleared));
    EXPECT_TRUE(cleared);
}

// Images kept for reuse are of the size pictures are made at: after a resize the spares of the
// old size give way, and the new size's images are reused instead of allocated per picture.
TEST(RasterFrameSink, AfterAResizeImagesOfTheNewSizeAreReused) {
    RasterFrameSink sink;
    sink.setTargetSize(QSize(64, 48));
    std::vector<QImage> held;
    for (int i = 0; i < 4; ++i) {
        sink.display(cardPicture(64, 48), {});
        held.push_back(*sink.takeImage());
    }
    for (auto& img : held) sink.recycle(std::move(img));  // the spares are full of 64x48
    sink.setTargetSize(QSize(80, 60));
    (void)sink.takeImage();  // the picture remade at the new size
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        sink.display(cardPicture(64, 48), {});
        auto img = sink.takeImage();
        ASSERT_TRUE(img);
        ASSERT_EQ(img->size(), QSize(80, 60));
        const uchar* bits = img->constBits();
        sink.recycle(std::move(*img));
        // Were the image freed, a block of its size made now would take its memory.
        QImage other = scalerImage(QSize(80, 60));
        sink.display(cardPicture(64, 48), {});
        img = sink.takeImage();
        ASSERT_TRUE(img);
        EXPECT_EQ(img->constBits(), bits);
        sink.recycle(std::move(*img));
    }
}

// A scaler that, once armed, holds its next conversion until released: a conversion caught
// half-way while another thread acts on the sink.
class HeldScaler : public platform::PictureScaler {
  public:
    bool convert(const platform::DecodedPicture& picture, uint8_t* dst, int dstStride, int width,
                 int height) override {
        {
            std::unique_lock l(mu_);
            if (armed_) {
                armed_ = false;
                inside_ = true;
                cv_.notify_all();
                cv_.wait(l, [&] { return released_; });
            }
        }
        return real_->convert(picture, dst, dstStride, width, height);
    }
    void arm() {
        std::lock_guard l(mu_);
        armed_ = true;
        inside_ = released_ = false;
    }
    void waitInside() {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return inside_; });
    }
    void release() {
        std::lock_guard l(mu_);
        released_ = true;
        cv_.notify_all();
    }

  private:
    std::unique_ptr<platform::PictureScaler> real_ = platform::PictureScaler::create();
    std::mutex mu_;
    std::condition_variable cv_;
    bool armed_ = false, inside_ = false, released_ = false;
};

// The newest picture at the newest size is what the view gets, whichever conversion ends last:
// the renderer's for a new frame or the GUI thread's for a resize.
TEST(RasterFrameSink, APictureMadeBeforeAResizeANewerPictureOrAClearNeverReplacesWhatCameAfter) {
    auto queueScaler = std::make_unique<HeldScaler>();
    auto guiScaler = std::make_unique<HeldScaler>();
    HeldScaler& queue = *queueScaler;
    HeldScaler& gui = *guiScaler;
    RasterFrameSink sink(std::move(queueScaler), std::move(guiScaler));
    sink.setTargetSize(QSize(64, 48));
    sink.display(cardPicture(64, 48), {1, 0});
    ASSERT_TRUE(sink.takeImage());

    // A frame made at the old size ends after the resize has remade it at the new one.
    queue.arm();
    std::thread frame([&] { sink.display(cardPicture(64, 48), {2, 0}); });
    queue.waitInside();
    sink.setTargetSize(QSize(80, 60));
    queue.release();
    frame.join();
    auto img = sink.takeImage();
    ASSERT_TRUE(img);
    EXPECT_EQ(img->size(), QSize(80, 60));
    EXPECT_FALSE(sink.takeImage());

    // The resize's remake of the older picture ends after a newer frame at the new size.
    gui.arm();
    std::thread resize([&] { sink.setTargetSize(QSize(96, 72)); });
    gui.waitInside();
    sink.display(cardPicture(64, 48), {3, 0});
    gui.release();
    resize.join();
    PictureTimes times;
    img = sink.takeImage(nullptr, &times);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->size(), QSize(96, 72));
    EXPECT_EQ(times.decodedUs, 3u) << "the older picture replaced the newer one";
    EXPECT_FALSE(sink.takeImage());

    // A frame still being made when the picture is removed (a codec change) does not come back.
    queue.arm();
    frame = std::thread([&] { sink.display(cardPicture(64, 48), {4, 0}); });
    queue.waitInside();
    sink.clear();
    queue.release();
    frame.join();
    bool cleared = false;
    EXPECT_FALSE(sink.takeImage(&cleared));
    EXPECT_TRUE(cleared);
}

// libswscale writes whole blocks of pixels past the last row at widths like these; each image
// must own that room, or the allocator's next chunk is overwritten and a later free aborts.
TEST(RasterFrameSink, WidthsTheScalerOverrunsLeaveTheHeapWhole) {
    for (QSize size : {QSize(24, 16), QSize(30, 18), QSize(680, 382)}) {
        RasterFrameSink sink;
        sink.setTargetSize(size);
        for (int i = 0; i < 40; ++i) {
            sink.display(cardPicture(size.width(), size.height()), {});
            auto img = sink.takeImage();
            ASSERT_TRUE(img) << size.width();
            ASSERT_EQ(img->size(), size);
            // Small blocks freed and taken between conversions, as any other thread would.
            std::vector<std::unique_ptr<char[]>> neighbours;
            for (int n = 0; n < 8; ++n) neighbours.emplace_back(new char[48 + n * 16]);
            if (i % 2) sink.recycle(std::move(*img));
        }
        auto last = sink.takeImage();
        (void)last;
        sink.display(cardPicture(size.width(), size.height()), {});
        auto img = sink.takeImage();
        ASSERT_TRUE(img);
        expectTestCard(*img, img->rect(), "overrun width");
    }
}

// --- controller against the scripted host ------------------------------------------------------

struct Connected {
    std::unique_ptr<test::FakeHost> host;
    std::shared_ptr<ViewerController> controller;
    std::vector<std::optional<std::string>> closed;
};

Connected connectWindow(int width = 320, int height = 240) {
    Connected c;
    test::FakeHost::Options ho;
    ho.width = static_cast<uint16_t>(width);
    ho.height = static_cast<uint16_t>(height);
    ho.name = "fake-host";
    c.host = test::FakeHost::start(ho);
    if (!c.host) return c;
    auto session = ViewerSession::connect(test::fakeHostParams(*c.host));
    c.controller = ViewerController::create(session, {});
    return c;
}

TEST(ViewerController, ShowsTheDecodedStreamAndTellsTheHostItsViewportOnce) {
    auto frames = test::encodeTestCard(false, 320, 240, 5);
    ASSERT_EQ(frames.size(), 5u);
    auto c = connectWindow();
    ASSERT_TRUE(c.host && c.controller);
    c.controller->show();
    ASSERT_TRUE(c.host->waitForMediaClient(5s));
    for (uint32_t i = 0; i < frames.size(); ++i)
        c.host->sendFrame(i + 1, frames[i].key, frames[i].data);
    ViewerView* view = c.controller->view();
    ASSERT_TRUE(pumpUntil([&] { return view->paintedFrames() >= 1; }));
    // The picture was made at the video rectangle's size, so it is painted unscaled.
    EXPECT_EQ(view->currentImage().size(),
              deviceVideoRect(QRectF(view->rect()), view->streamSize(), 1.0).size());
    QImage shot = view->grab().toImage();
    expectTestCard(shot, view->videoRect().toRect(), "view");

    ASSERT_TRUE(
        pumpUntil([&] { return countReceived(*c.host, wire::ControlMessageType::Viewport) >= 1; }));
    auto vp = [&] {
        for (const auto& m : c.host->received())
            if (m.type == uint8_t(wire::ControlMessageType::Viewport))
                return wire::Viewport::decode(m.payload);
        return std::optional<wire::Viewport>();
    }();
    ASSERT_TRUE(vp);
    EXPECT_EQ(vp->width, view->width());
    EXPECT_EQ(vp->height, view->height());
    // A resize to the same size sends nothing more; a real one sends its size once.
    c.controller->window()->resize(c.controller->window()->size() + QSize(40, 30));
    ASSERT_TRUE(
        pumpUntil([&] { return countReceived(*c.host, wire::ControlMessageType::Viewport) >= 2; }));
    pumpUntil([] { return false; }, 500ms);
    EXPECT_EQ(countReceived(*c.host, wire::ControlMessageType::Viewport), 2u);
    EXPECT_EQ(c.controller->lastViewport(), view->size());
}

TEST(ViewerController, EveryClosePathReportsExactlyOnceWithItsReason) {
    struct Case {
        const char* name;
        std::function<void(Connected&)> close;
        std::optional<std::string> reason;
    };
    const Case cases[] = {
        {"close", [](Connected& c) { c.controller->close(); }, std::nullopt},
        {"command 1701", [](Connected& c) { c.controller->performCommand(1701); }, std::nullopt},
        {"window close button", [](Connected& c) { c.controller->window()->close(); },
         std::nullopt},
        {"host says goodbye",
         [](Connected& c) {
             c.host->sendControl(uint8_t(wire::ControlMessageType::Bye), wire::Bye{2}.encode());
             c.host->closeControl();
         },
         std::string("被控端断开了连接")},
        {"reason given", [](Connected& c) { c.controller->closeWithReason("x"); },
         std::string("x")},
    };
    for (const auto& k : cases) {
        auto c = connectWindow();
        ASSERT_TRUE(c.host && c.controller) << k.name;
        c.controller->onClosed = [&](std::optional<std::string> r) { c.closed.push_back(r); };
        c.controller->show();
        ASSERT_TRUE(c.host->waitForMediaClient(5s)) << k.name;
        k.close(c);
        ASSERT_TRUE(pumpUntil([&] { return !c.closed.empty(); })) << k.name;
        // A second close of any kind changes nothing.
        c.controller->close();
        c.controller->window()->close();
        pumpUntil([] { return false; }, 200ms);
        ASSERT_EQ(c.closed.size(), 1u) << k.name;
        EXPECT_EQ(c.closed[0], k.reason) << k.name;
        EXPECT_TRUE(c.controller->closed());
        EXPECT_TRUE(c.controller->session()->waitForThreads(5s)) << k.name;
    }
}

TEST(ViewerController, CursorShapesBecomeTheViewsCursorAndBadOnesAreIgnored) {
    auto c = connectWindow();
    ASSERT_TRUE(c.host && c.controller);
    c.controller->show();
    ASSERT_TRUE(c.host->waitForMediaClient(5s));
    auto shape = [](uint32_t id, uint16_t w, uint16_t h, size_t bytes) {
        wire::CursorShape s;
        s.cursorId = id;
        s.hotX = 1;
        s.hotY = 2;
        s.width = w;
        s.height = h;
        s.pixels = Bytes(bytes, 0xFF);
        return s.encode();
    };
    c.host->sendControl(uint8_t(wire::ControlMessageType::CursorShape), shape(4, 16, 16, 1024));
    ASSERT_TRUE(pumpUntil([&] { return c.controller->cursors().currentId() == 4u; }));
    c.host->sendControl(uint8_t(wire::ControlMessageType::CursorShape), shape(5, 16, 16, 1023));
    c.host->sendControl(uint8_t(wire::ControlMessageType::CursorSet), wire::CursorSet{9}.encode());
    ASSERT_TRUE(pumpUntil([&] { return c.controller->cursors().currentId() == 9u; }));
    EXPECT_EQ(c.controller->cursors().size(), 1u);  // 5 never made it
    EXPECT_EQ(c.controller->cursors().current(), nullptr);
}

TEST(RemoteCursor, ScaleIsTheVideoWidthOverTheStreamWidthTheSessionStartedWith) {
    struct Case {
        double video, sessionWidth, want;
    };
    const Case cases[] = {
        {1280, 2560, 0.5},  // a 32-pixel cursor over a 2560 stream shown 1280 wide: 16 points
        {1280, 1280, 1.0},
        {800, 0, 800.0},  // a zero width is taken as 1, never a division by zero
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(cursorScale(c.video, c.sessionWidth), c.want)
            << c.video << " over " << c.sessionWidth;
}

// The host keeps drawing its cursor at the session's first scale when its stream steps down:
// the cursor must keep its size relative to the picture, and the owner hears of the new size
// and rate.
TEST(ViewerController, AfterAStreamStepDownTheCursorKeepsItsSizeRelativeToThePicture) {
    auto c = connectWindow(640, 480);
    ASSERT_TRUE(c.host && c.controller);
    std::vector<StreamState> streams;
    c.controller->onStreamChanged = [&](const StreamState& s) { streams.push_back(s); };
    c.controller->show();
    ASSERT_TRUE(c.host->waitForMediaClient(5s));
    ViewerView* view = c.controller->view();
    // A picture not shown at 1:1, so the scale shows.
    c.controller->window()->resize(c.controller->window()->size() - QSize(240, 180));
    ASSERT_TRUE(pumpUntil([&] { return view->videoRect().width() < 600; }));
    wire::CursorShape shape;
    shape.cursorId = 4;
    shape.hotX = 8;
    shape.hotY = 16;
    shape.width = 32;
    shape.height = 32;
    shape.pixels = Bytes(32 * 32 * 4, 0xFF);
    c.host->sendControl(uint8_t(wire::ControlMessageType::CursorShape), shape.encode());
    ASSERT_TRUE(pumpUntil([&] { return c.controller->cursors().currentId() == 4u; }));
    // The cursor is 32 of the stream's 640 pixels wide, on screen as in the host's picture.
    const double shown = view->videoRect().width();
    const int want = static_cast<int>(std::lround(32 * shown / 640));
    EXPECT_EQ(view->remoteCursor().pixmap().width(), want) << shown;
    const QPoint hot(static_cast<int>(std::lround(8 * shown / 640)),
                     static_cast<int>(std::lround(16 * shown / 640)));
    EXPECT_EQ(view->remoteCursor().hotSpot(), hot);

    // The stream steps down to half; the picture keeps its place on screen and the host's
    // cursor images keep their first scale.
    c.host->sendControl(uint8_t(wire::ControlMessageType::StreamSize),
                        wire::StreamSize{320, 240, 9}.encode());
    ASSERT_TRUE(pumpUntil([&] { return view->streamSize() == QSizeF(320, 240); }));
    EXPECT_EQ(view->videoRect().width(), shown);
    EXPECT_EQ(view->remoteCursor().pixmap().width(), want);
    EXPECT_EQ(view->remoteCursor().hotSpot(), hot);

    c.host->sendControl(uint8_t(wire::ControlMessageType::RateUpdate),
                        wire::rateUpdatePayload(3, 30, 2500, 2));
    ASSERT_TRUE(pumpUntil([&] { return streams.size() >= 2; }));
    const ViewerInfo& info = c.controller->session()->info();
    EXPECT_EQ(streams[0], (StreamState{320, 240, static_cast<int>(info.fps), info.kbps}));
    EXPECT_EQ(streams[1], (StreamState{320, 240, 30, 2500}));
}

TEST(ViewerController, ClicksAndWheelGoToTheHostAtTheirPlaceOnThePicture) {
    auto c = connectWindow(320, 240);
    ASSERT_TRUE(c.host && c.controller);
    c.controller->show();
    ASSERT_TRUE(c.host->waitForMediaClient(5s));
    ViewerView* view = c.controller->view();
    view->resize(400, 240);  // bars of 40 on each side
    const QRectF r = view->videoRect();
    // A right click in the middle, a left press in the left bar (clamped to the edge).
    c.controller->viewMouseButton(1, true, r.center());
    c.controller->viewMouseButton(0, true, QPointF(5, r.top()));
    // Two notches down; then one pixel of a precise device twice: 2.5 units each, so 2 goes
    // out and the half carries over to make the next one 3.
    QWheelEvent notches(QPointF(), QPointF(), QPoint(), QPoint(0, -240), Qt::NoButton,
                        Qt::NoModifier, Qt::NoScrollPhase, false);
    c.controller->viewScroll(notches);
    QWheelEvent fine(QPointF(), QPointF(), QPoint(0, 1), QPoint(0, 8), Qt::NoButton, Qt::NoModifier,
                     Qt::NoScrollPhase, false);
    c.controller->viewScroll(fine);
    c.controller->viewScroll(fine);

    ASSERT_TRUE(pumpUntil([&] {
        return countReceived(*c.host, wire::ControlMessageType::MouseButton) >= 2 &&
               countReceived(*c.host, wire::ControlMessageType::ScrollEvent) >= 3;
    }));
    std::vector<wire::MouseButton> buttons;
    std::vector<wire::ScrollEvent> scrolls;
    for (const auto& m : c.host->received()) {
        if (m.type == uint8_t(wire::ControlMessageType::MouseButton))
            buttons.push_back(*wire::MouseButton::decode(m.payload));
        if (m.type == uint8_t(wire::ControlMessageType::ScrollEvent))
            scrolls.push_back(*wire::ScrollEvent::decode(m.payload));
    }
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_EQ(buttons[0].button, 1);
    EXPECT_TRUE(buttons[0].down());
    EXPECT_FALSE(buttons[0].noPosition());
    EXPECT_EQ(buttons[0].x, 32767);
    EXPECT_EQ(buttons[0].y, 32767);
    EXPECT_EQ(buttons[1].button, 0);
    EXPECT_EQ(buttons[1].x, 0);
    EXPECT_EQ(buttons[1].y, 0);
    ASSERT_EQ(scrolls.size(), 3u);
    EXPECT_EQ(scrolls[0].dx, 0);
    EXPECT_EQ(scrolls[0].dy, -240);
    EXPECT_EQ(scrolls[1].dy, 2);
    EXPECT_EQ(scrolls[2].dy, 3);
}

}  // namespace
}  // namespace ovrin::viewer

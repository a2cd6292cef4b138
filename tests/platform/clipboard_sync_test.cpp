// ClipboardSync against an in-memory clipboard, on a test-driven main queue.
#include "platform/clipboard_sync.h"

#include <gtest/gtest.h>

#include "base/main_queue.h"

namespace ovrin::platform {
namespace {

// Exercises ClipboardSync's rules for what it sends, with a change counter and optional text
// standing in for the system clipboard. Tests change the clipboard, then either call poll()
// themselves or run the loop so that the timer does, and look at what the callback put in `sent`.
// Work queued by apply() or stop() takes effect only when the loop runs, which is what drain() is
// for.
class MemoryClipboard : public Clipboard {
  public:
    int64_t changeCount() override { return count; }
    std::optional<std::string> text() override { return contents; }
    void setText(const std::string& t) override { set(t); }
    // Writes by a test and by the sync both end here and raise the count, even for identical text,
    // so the count alone can't tell the sync whose change it sees.
    void set(std::optional<std::string> t) {
        contents = std::move(t);
        ++count;
    }
    int64_t count = 7;
    std::optional<std::string> contents;
};

class ClipboardSyncTest : public ::testing::Test {
  protected:
    void SetUp() override {
        loop = std::make_shared<RunLoop>();
        setMainQueue(loop);
        clip = std::make_shared<MemoryClipboard>();
        // Raises the count from 7 to 8 before the sync exists, so there is already content that
        // must not be sent.
        clip->set("before start");
        sync = std::make_shared<ClipboardSync>(clip,
                                               [this](const std::string& t) { sent.push_back(t); });
        sync->start();
        drain();
    }
    void TearDown() override { setMainQueue(nullptr); }
    // Runs what is queued on the main queue now.
    void drain() {
        bool done = false;
        // The marker is queued behind the work already posted, so once it has run, that work has
        // run too.
        loop->post([&] { done = true; });
        loop->runUntil([&] { return done; }, std::chrono::seconds(5));
    }
    std::shared_ptr<RunLoop> loop;
    std::shared_ptr<MemoryClipboard> clip;
    std::shared_ptr<ClipboardSync> sync;
    std::vector<std::string> sent;
};

TEST_F(ClipboardSyncTest, LocalChangesAreSentButNotWhatWasThereBeforeStart) {
    sync->poll();
    EXPECT_TRUE(sent.empty());
    clip->set("abc");
    sync->poll();
    // The count has not moved since the previous poll, so this one must add nothing.
    sync->poll();
    EXPECT_EQ(sent, std::vector<std::string>{"abc"});
}

TEST_F(ClipboardSyncTest, TextFromThePeerIsWrittenAndNotSentBack) {
    sync->apply("from peer");
    drain();
    EXPECT_EQ(clip->contents, "from peer");
    // The applied text raised the count, so this poll does see a change and has to recognise it as
    // the sync's own.
    sync->poll();
    EXPECT_TRUE(sent.empty());
}

TEST_F(ClipboardSyncTest, OnlyTextWithinLimitsIsSentAndEachChangeOnce) {
    struct Case {
        const char* name;
        std::optional<std::string> contents;
        bool sent;
    } cases[] = {
        {"not text", std::nullopt, false},
        {"empty", std::string(), false},
        {"at the limit", std::string(ClipboardSync::kMaxTextBytes, 'x'), true},
        {"one byte over", std::string(ClipboardSync::kMaxTextBytes + 1, 'x'), false},
    };
    for (const auto& c : cases) {
        // Drops the "later text" left by the previous case, which would otherwise be counted in
        // this one.
        sent.clear();
        clip->set(c.contents);
        sync->poll();
        EXPECT_EQ(sent.size(), c.sent ? 1u : 0u) << c.name;
        clip->set("later text");  // the refused change is not retried; the next one goes
        sync->poll();
        ASSERT_FALSE(sent.empty()) << c.name;
        EXPECT_EQ(sent.back(), "later text") << c.name;
    }
}

TEST_F(ClipboardSyncTest, TwoCopiesBetweenTicksSendTheLaterOnly) {
    clip->set("first");
    clip->set("second");
    sync->poll();
    EXPECT_EQ(sent, std::vector<std::string>{"second"});
}

TEST_F(ClipboardSyncTest, TimerPollsOnTheMainQueueUntilStopped) {
    clip->set("ticked");
    // No poll() call here: only the sync's timer, running on the loop, can deliver the text.
    ASSERT_TRUE(loop->runUntil([&] { return !sent.empty(); }, std::chrono::seconds(3)));
    EXPECT_EQ(sent.front(), "ticked");
    sync->stop();
    drain();
    clip->set("after stop");
    loop->run(std::chrono::milliseconds(900));
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(ClipboardSyncTest, QueuedWorkOfAReleasedSyncDoesNothing) {
    sync->apply("late");
    // Releases the test's reference while the write is still queued; the clipboard must keep its
    // old text when the queue runs.
    sync.reset();
    drain();
    EXPECT_EQ(clip->contents, "before start");
}

}  // namespace
}  // namespace ovrin::platform

// The keeper of an X connection whose owner queued requests a stopped X server has not yet
// carried out: it holds nothing of the program but that connection, and lets it go only once the
// answer that follows those requests has come (read by the owner or, once the owner reads no
// more, by the keeper itself), or once the server hangs up. Against a fake server on a socket
// pair, in the X protocol's framing.
#include "platform/x11/connection_keeper.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/socket.h"
#include "support/wait.h"

namespace ovrin::platform::x11 {
namespace {

using namespace std::chrono_literals;

// One message as an X server sends it, in this machine's byte order: `words` 4-byte words
// follow the 32 bytes of a reply or a generic event. `fill` is the rest of its bytes.
Bytes message(uint8_t type, uint16_t sequence, uint32_t words = 0, uint8_t fill = 0) {
    Bytes m(32 + size_t(words) * 4, fill);
    m[0] = type;
    std::memcpy(m.data() + 2, &sequence, 2);
    std::memcpy(m.data() + 4, &words, 4);
    return m;
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

constexpr uint16_t kAnswer = 0x1234;

// A reply's body that holds what looks like the awaited reply's head.
Bytes replyWithLookalikeBody() {
    Bytes m = message(1, 7, 4);
    const Bytes lookalike = message(1, kAnswer);
    std::copy(lookalike.begin(), lookalike.begin() + 8, m.begin() + 32);
    return m;
}

struct ScanCase {
    const char* name;
    Bytes before;  // what the server sends first: none of it is the answer
};

void PrintTo(const ScanCase& c, std::ostream* os) {
    *os << c.name;
}

class ReplyScannerCases : public ::testing::TestWithParam<ScanCase> {};

// The answer is known at its own message, never sooner, at every way the bytes come in.
TEST_P(ReplyScannerCases, KnowsTheAnswerAtItsOwnMessageHoweverTheBytesArrive) {
    const Bytes& before = GetParam().before;
    const Bytes answer = message(1, kAnswer);
    for (size_t chunk : {size_t(1), size_t(3), size_t(8), size_t(32), size_t(33), size_t(4096)}) {
        ReplyScanner scanner(kAnswer);
        for (size_t at = 0; at < before.size(); at += chunk)
            ASSERT_FALSE(scanner.feed(before.data() + at, std::min(chunk, before.size() - at)))
                << "chunks of " << chunk << ": taken for the answer at byte " << at;
        bool answered = false;
        for (size_t at = 0; at < answer.size() && !answered; at += chunk)
            answered = scanner.feed(answer.data() + at, std::min(chunk, answer.size() - at));
        EXPECT_TRUE(answered) << "chunks of " << chunk;
    }
}

const ScanCase kScanCases[] = {
    {"Nothing", {}},
    {"EventsAndAnErrorOfOtherRequests",
     joined({message(2, 5), message(0, 6), message(0x80 | 33, 9), message(12, kAnswer)})},
    {"LongerRepliesAndGenericEvents",
     joined({message(1, 3, 250, 0xAB), message(35, kAnswer, 3, 1), message(0x80 | 35, 4, 1)})},
    {"TheAnswersHeadInsideAnotherReply", replyWithLookalikeBody()},
    {"TheReplyToTheRequestBefore", message(1, kAnswer - 1)},
};

INSTANTIATE_TEST_SUITE_P(Streams, ReplyScannerCases, ::testing::ValuesIn(kScanCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReplyScanner, AnErrorToTheRequestIsItsAnswer) {
    ReplyScanner scanner(kAnswer);
    const Bytes error = message(0, kAnswer);
    EXPECT_TRUE(scanner.feed(error.data(), error.size()));
}

// The processes other than this one that hold the socket of inode `inode`, by command line
// (NUL-separated, trailing NULs dropped).
std::vector<std::string> holders(ino_t inode) {
    const std::string target = "socket:[" + std::to_string(inode) + "]";
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid = proc.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos ||
            pid == std::to_string(::getpid()))
            continue;
        std::error_code fdEc;
        for (const auto& f : std::filesystem::directory_iterator(proc.path() / "fd", fdEc)) {
            std::error_code linkEc;
            if (std::filesystem::read_symlink(f.path(), linkEc).string() != target) continue;
            std::ifstream in(proc.path() / "cmdline", std::ios::binary);
            std::string line(std::istreambuf_iterator<char>(in), {});
            while (!line.empty() && line.back() == '\0') line.pop_back();
            found.push_back(line);
            break;
        }
    }
    return found;
}

ino_t inodeOf(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Whether the other end has read everything the server's end sent.
bool allRead(int serverFd) {
    int unread = 0;
    return ::ioctl(serverFd, SIOCOUTQ, &unread) == 0 && unread == 0;
}

bool hungUp(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP));
}

// A program's X connection with a keeper started on it: the program's end (`client`), the fake
// server's, and what the program queued before it, which the server has not yet read.
struct Kept {
    Fd client, server;
    ino_t inode = 0;
    ConnectionKeeper keeper;
    Bytes queued = Bytes(108, 0x2A);

    void start() {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        client.reset(sv[0]);
        server.reset(sv[1]);
        inode = inodeOf(client.get());
        ASSERT_EQ(sendAll(client.get(), queued, 1000), IoStatus::ok);
        keeper = ConnectionKeeper::start(client.get(), kAnswer);
        ASSERT_TRUE(keeper);
    }
    // The program's process ends: its end of the connection and of the keeper close unsaid.
    void programEnds() {
        keeper = ConnectionKeeper();
        client.reset();
    }
    bool keeperGone() {
        return test::waitUntil([&] { return holders(inode).empty(); }, 30s);
    }
    // The server runs again and reads what was queued: all of it is there.
    void serverReads() {
        Bytes got(queued.size());
        ASSERT_EQ(recvExact(server.get(), got, monotonicUs() + 30'000'000), IoStatus::ok);
        EXPECT_EQ(got, queued);
    }
    void serverSends(const Bytes& b) { ASSERT_EQ(sendAll(server.get(), b, 1000), IoStatus::ok); }
};

// Once started, the keeper holds no other file of the program, not even for a moment (a port
// the program closes as it ends is free at once); it names itself, also by its command line,
// so that nobody takes it for the program.
TEST(ConnectionKeeper, HoldsNothingButTheConnectionAndNamesItself) {
    int other[2];
    ASSERT_EQ(::pipe(other), 0);
    Fd otherRead(other[0]), otherWrite(other[1]);
    Kept k;
    ASSERT_NO_FATAL_FAILURE(k.start());
    otherWrite.reset();
    pollfd p{otherRead.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 0), 1) << "a process of the keeper still holds another file";
    char byte;
    EXPECT_EQ(::read(otherRead.get(), &byte, 1), 0);

    const std::vector<std::string> keeper{"ovrin-keeper"};
    EXPECT_TRUE(test::waitUntil([&] { return holders(k.inode) == keeper; }, 30s))
        << "held by " << (holders(k.inode).empty() ? "nobody" : holders(k.inode).front());
    k.keeper.answered();
    k.client.reset();
    EXPECT_TRUE(k.keeperGone());
}

// The program ended before its X server ran again: the keeper waits for the answer that follows
// what the program queued, through whatever else the server sends, and goes once it has come.
TEST(ConnectionKeeper, OnceTheProgramReadsNoMoreWaitsForTheAnswerItself) {
    Kept k;
    ASSERT_NO_FATAL_FAILURE(k.start());
    k.programEnds();
    ASSERT_NO_FATAL_FAILURE(k.serverReads());
    k.serverSends(joined({message(2, 1), message(1, kAnswer - 1, 2), replyWithLookalikeBody()}));
    ASSERT_TRUE(test::waitUntil([&] { return allRead(k.server.get()); }, 30s));
    EXPECT_FALSE(hungUp(k.server.get())) << "the keeper went before the answer came";
    k.serverSends(message(1, kAnswer));
    EXPECT_TRUE(k.keeperGone());
}

// While the program still reads the connection, the keeper leaves the server's bytes to it, and
// goes when the program says it has the answer.
TEST(ConnectionKeeper, WhileTheProgramReadsLeavesTheAnswerToIt) {
    Kept k;
    ASSERT_NO_FATAL_FAILURE(k.start());
    ASSERT_NO_FATAL_FAILURE(k.serverReads());
    const Bytes answer = message(1, kAnswer);
    k.serverSends(answer);
    Bytes got(answer.size());
    ASSERT_EQ(recvExact(k.client.get(), got, monotonicUs() + 30'000'000), IoStatus::ok);
    EXPECT_EQ(got, answer);
    EXPECT_FALSE(hungUp(k.server.get()));
    k.keeper.answered();
    k.client.reset();
    EXPECT_TRUE(k.keeperGone());
}

// A server that hangs up (it ended) lets the keeper go, whether or not the program still lives;
// so does the program's own shutdown of the connection.
TEST(ConnectionKeeper, GoesWhenTheConnectionEnds) {
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(way == 0   ? "server gone, program alive"
                     : way == 1 ? "server gone, program gone"
                                : "program shuts the connection down");
        Kept k;
        ASSERT_NO_FATAL_FAILURE(k.start());
        if (way == 1) k.programEnds();
        if (way == 2)
            ::shutdown(k.client.get(), SHUT_RDWR);
        else
            k.server.reset();
        k.client.reset();
        EXPECT_TRUE(k.keeperGone());
    }
}

}  // namespace
}  // namespace ovrin::platform::x11

// The process's one exit: several threads calling exit at once end the process once, with the
// first caller's status, after the prologue and every exit handler ran once; a stop asked before
// it makes that status 0; an exit asked to skip the handlers runs none.
#include "base/process_exit.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace ovrin {
namespace {

int gReportFd = -1;

void report(char c) {
    (void)!::write(gReportFd, &c, 1);
}

// In a child: `threads` threads and the main thread call exit(1) together, with exit handlers
// that take a while (as the program's queues do). Never returns.
[[noreturn]] void exitTogether(int threads) {
    setExitPrologue([] { report('p'); });
    // Many handlers: two callers walking the list at once meet in it quickly.
    for (int i = 0; i < 64; ++i) std::atexit([] { report('h'); });
    std::atexit([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        report('h');
    });
    std::atomic<int> ready{0};
    std::vector<std::thread> all;
    for (int i = 0; i < threads; ++i)
        all.emplace_back([&] {
            ++ready;
            while (ready.load() <= threads) {
            }
            std::exit(1);
        });
    ++ready;
    while (ready.load() <= threads) {
    }
    std::exit(1);
}

struct Outcome {
    int status = -1;  // exit status, or -1
    int signal = 0;
    std::string reported;
};

// Runs `child` in a forked child whose reports come back in `reported`; `child` never returns.
Outcome runChild(void (*child)(int), int arg) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        gReportFd = fds[1];
        child(arg);
        ::_exit(99);
    }
    ::close(fds[1]);
    Outcome out;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.reported.append(buf, n);
    ::close(fds[0]);
    int st = 0;
    EXPECT_EQ(::waitpid(pid, &st, 0), pid);
    if (WIFEXITED(st)) out.status = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) out.signal = WTERMSIG(st);
    return out;
}

TEST(ProcessExit, ThreadsExitingTogetherEndTheProcessOnceWithTheStatus) {
    const std::string expected = "p" + std::string(65, 'h');
    for (int round = 0; round < 200; ++round) {
        const Outcome out = runChild(exitTogether, 4);
        ASSERT_EQ(out.signal, 0) << "round " << round << " died by signal " << out.signal;
        ASSERT_EQ(out.status, 1) << "round " << round;
        ASSERT_EQ(out.reported, expected)
            << "round " << round << ": the prologue once, then every exit handler once";
    }
}

// A stop asked of the process (a SIGTERM noted by its handler, or one still pending because no
// thread has taken it yet) makes any exit a clean one; the X server's loss alone does not.
TEST(ProcessExit, AStopAskedBeforeTheExitEndsItWithStatusZero) {
    struct Case {
        const char* name;
        void (*ask)();
        int status;
    };
    const Case cases[] = {
        {"no stop asked", [] {}, 1},
        {"a stop noted", [] { noteStopAsked(); }, 0},
        {"a SIGTERM not yet taken",
         [] {
             sigset_t term;
             sigemptyset(&term);
             sigaddset(&term, SIGTERM);
             pthread_sigmask(SIG_BLOCK, &term, nullptr);
             ::kill(::getpid(), SIGTERM);
         },
         0},
    };
    for (const Case& c : cases) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            c.ask();
            // Another thread meets the loss of the X server and ends the process.
            std::thread([] { std::exit(1); }).join();
            ::_exit(99);
        }
        int st = 0;
        ASSERT_EQ(::waitpid(pid, &st, 0), pid) << c.name;
        ASSERT_TRUE(WIFEXITED(st)) << c.name;
        EXPECT_EQ(WEXITSTATUS(st), c.status) << c.name;
    }
}

// Once the handlers are to be skipped (the X server is gone, and other threads may be inside its
// libraries), an exit from any thread runs the prologue and no exit handler, whenever either was
// registered, and keeps its status.
TEST(ProcessExit, AnExitThatSkipsTheHandlersRunsNoneOfThemWhenEverRegistered) {
    struct Case {
        const char* name;
        void (*before)();  // in the child before the exit; handlers report 'h'
        int status;
    };
    static const Case cases[] = {
        {"handlers registered after the skip",
         [] {
             std::atexit([] { report('h'); });
             skipExitHandlers();
             for (int i = 0; i < 3; ++i) std::atexit([] { report('h'); });
         },
         1},
        {"the skip asked by the prologue",
         [] {
             std::atexit([] { report('h'); });
             setExitPrologue([] {
                 report('p');
                 skipExitHandlers();
             });
         },
         1},
        {"a stop asked",
         [] {
             noteStopAsked();
             skipExitHandlers();
             std::atexit([] { report('h'); });
         },
         0},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const Outcome out = runChild(
            [](int which) {
                setExitPrologue([] { report('p'); });
                cases[which].before();
                std::thread([] { std::exit(1); }).join();
            },
            int(i));
        ASSERT_EQ(out.signal, 0) << c.name;
        EXPECT_EQ(out.status, c.status) << c.name;
        EXPECT_EQ(out.reported, "p") << c.name << ": the prologue, then no exit handler";
    }
}

}  // namespace
}  // namespace ovrin

#pragma once
// For tests that load every core on purpose or judge how a program copes with a busy CPU, on a
// machine that may be running other work (another test suite, a build) beside them.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "support/process.h"

namespace ovrin::test {

// A test's turn to load every core: an exclusive lock on one file in /tmp that every such test
// takes, across test runs and build trees, so two of them never load the machine at once (each
// would read the other's load as its own, and outlast it). Waits up to `patience`.
class EveryCoreTurn {
  public:
    explicit EveryCoreTurn(std::chrono::seconds patience);
    ~EveryCoreTurn();
    EveryCoreTurn(const EveryCoreTurn&) = delete;
    EveryCoreTurn& operator=(const EveryCoreTurn&) = delete;
    // False when another test kept the machine longer than the patience allowed.
    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// A busy loop on every core of the machine while the result lives; each ends by itself after
// `atMost` should the test die first. Take an `EveryCoreTurn` before.
std::vector<std::unique_ptr<Process>> busyLoopOnEveryCore(std::chrono::seconds atMost);

// How many cores other work keeps busy: the machine's busy CPU time minus the time of the
// processes the test accounts for as its own (itself, the programs and X servers it runs).
class OtherLoad {
  public:
    // This test process counts as its own without being named.
    explicit OtherLoad(std::vector<pid_t> own);
    // Cores busy with other work since the previous call (or since construction).
    double cores();

  private:
    uint64_t ownTicks() const;
    std::vector<pid_t> own_;
    uint64_t busy_ = 0, total_ = 0, mine_ = 0;
};

// The calling thread, and every thread it starts while this object lives, run above ordinary
// programs (nice -10) where the process may raise itself (as root): a test's own viewer then
// keeps up with the stream whatever else runs, so what it reports is the host's doing.
class ThreadsStartedAboveLoad {
  public:
    ThreadsStartedAboveLoad();
    ~ThreadsStartedAboveLoad();
    ThreadsStartedAboveLoad(const ThreadsStartedAboveLoad&) = delete;
    ThreadsStartedAboveLoad& operator=(const ThreadsStartedAboveLoad&) = delete;
    bool raised() const { return raised_; }

  private:
    int previous_ = 0;
    bool raised_ = false;
};

}  // namespace ovrin::test

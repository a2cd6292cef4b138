#include "base/async_signals.h"

#include <pthread.h>

#include <initializer_list>

namespace ovrin {

namespace {

sigset_t asyncSignals() {
    sigset_t set;
    // Without the C library's own signals (thread cancellation, set*id), which it never blocks.
    sigfillset(&set);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS, SIGPIPE})
        sigdelset(&set, sig);
    return set;
}

}  // namespace

AsyncSignalsBlocked::AsyncSignalsBlocked() noexcept {
    static const sigset_t kAsync = asyncSignals();
    pthread_sigmask(SIG_BLOCK, &kAsync, &previous_);
}

AsyncSignalsBlocked::~AsyncSignalsBlocked() {
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace ovrin

#pragma once
// The signals that ask a program to end (SIGTERM, SIGINT, SIGHUP), taken as a request to quit so
// that the main thread's event loop runs the program's own quit path instead of the process
// dying where it stands (held keys left down, the temporary folder left behind).
//
// The signals are blocked, never handled: a program holds them from its first instruction
// (`holdStopSignalsAtStart`, run before main), every thread it starts inherits the hold, and one
// that comes before the quit handling exists waits, pending, until a QuitSignals takes it. The
// object reads them through a `signalfd` on a thread of its own.
//
// A signal that was ignored when the program started (`nohup`, a shell's background job) stays
// ignored and is never held: whoever started the program asked for it to outlive that signal.
//
// Each signal taken is noted for the process's exit status (see process_exit.h: the process then
// ends with 0) before anything else. One object at a time per process.
#include <functional>
#include <thread>

namespace ovrin {

class QuitSignals {
  public:
    // Make it on the thread that holds the stop signals (the main thread); it holds them there
    // too when the program did not. `atOnce`, when given, runs once, on the object's own thread,
    // as soon as the first of the signals is taken, with its number: the part of a program's end
    // that must not wait for the main thread, which may be inside a call to an X server that
    // stopped answering.
    explicit QuitSignals(std::function<void(int signo)> atOnce = nullptr);
    // Stops taking the signals; the thread that made it holds them as it did before, so a signal
    // that comes later waits or, on a thread that did not hold them, ends the process.
    ~QuitSignals();
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

    // Readable once one of the signals was taken; -1 when the object could not be set up (the
    // signals then keep their default action).
    int fd() const;
    // The last signal taken since the previous call, 0 for none. Never blocks.
    int take();

  private:
    bool wasHeld_[3] = {};  // per stop signal, before the object
    bool taken_[3] = {};    // per stop signal, read by the object
    int signalFd_ = -1;
    int wake_[2] = {-1, -1};  // the main loop's: one byte per signal taken
    int end_ = -1;            // tells the object's thread to end
    std::thread reader_;
};

// Holds the stop signals that are not ignored on the calling thread. For the program's first
// instruction: `holdStopSignalsAtStart` is the entry for an executable's .preinit_array, which
// runs before any library's initialiser or thread; it makes raw system calls only, as the C
// library's and a sanitizer's own set-up may not have run yet.
void holdStopSignalsAtStart(int argc, char** argv, char** envp);
using PreinitEntry = void (*)(int argc, char** argv, char** envp);
// Gives the held stop signals their default action back on the calling thread, for a mode of a
// program that has no quit handling: a stop ends it by the signal, one that came meanwhile now.
void releaseStopSignals();

}  // namespace ovrin

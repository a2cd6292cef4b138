#pragma once
// The signals that ask a program to end (SIGTERM, SIGINT, SIGHUP) turned into bytes on a pipe,
// so that the main thread's event loop runs the program's own quit path instead of the process
// dying where it stands (held keys left down, the temporary folder left behind).
//
// A signal that was ignored when the object was made (`nohup`, a shell's background job) stays
// ignored: whoever started the program asked for it to outlive that signal.
//
// The handler notes the stop for the process's exit status (see process_exit.h: the process then
// ends with 0) and writes to the pipe, which is all a signal handler may safely do. One object
// at a time per process; destroying it gives the signals their earlier dispositions back.
#include <functional>
#include <thread>

namespace ovrin {

class QuitSignals {
  public:
    // `atOnce`, when given, runs once on a thread of its own as soon as the first of the signals
    // arrives, with its number: the part of a program's end that must not wait for the main
    // thread, which may be inside a call to an X server that stopped answering.
    explicit QuitSignals(std::function<void(int signo)> atOnce = nullptr);
    ~QuitSignals();
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

    // Readable once one of the signals arrived; -1 when the pipe could not be made (the signals
    // then keep their earlier dispositions).
    int fd() const;
    // The last signal that arrived since the previous call, 0 for none. Never blocks.
    int take();

  private:
    std::thread atOnce_;
};

}  // namespace ovrin

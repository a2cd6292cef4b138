#pragma once
// The X server going away (the user logs out, the server crashes or restarts) breaks every
// connection this process has to it. Xlib's own answer is to exit the process from whichever
// thread met the break; a program with several threads on X (capture, cursor, input, the
// toolkit's own) then meets several exits at once. Here the program is told instead, and ends
// itself in order. A broken connection is fit for nothing but that exit (libX11 may hand a
// later request a null buffer), so no thread goes back into Xlib after meeting the break.
#include <functional>

namespace ovrin::platform {

// `fn` is called on each thread of ours that meets a break, from inside the X call. It ends the
// process from there (the main thread), or hands the news on and returns; the thread then
// waits, for good, for the process to end. Replaces the earlier one; an empty function clears
// it (a thread that meets a break then only waits). The process ignores SIGPIPE from then on:
// Xlib's and the toolkit's writes to a server that has just closed would otherwise end it by
// that signal, before any of this runs.
void setOnDisplayServerLost(std::function<void()> fn);

// Runs `wake` once the X server is known to be gone (at once when it already is), on the thread
// that found it, for whoever waits on work that a thread parked on that server would have to
// finish: it only wakes the waiter, which then stops waiting. Kept for the process's life.
void wakeWhenDisplayServerLost(std::function<void()> wake);

// True once one of this process's own X connections broke. With `probe`, also when a new
// connection to the display cannot be opened (the toolkit's connection may have met the break
// before any of ours). The first time it is found, one line in the log names it.
bool displayServerLost(bool probe = false);

// True once the X server is known to be gone, without asking it: for the engines, which hold no
// X connection of their own.
bool displayServerKnownLost();

// For the X implementation: marks the X server as gone; true for the first caller only, which
// then names the loss in the log and calls `wakeDisplayServerWaiters`.
bool claimDisplayServerLost();
void wakeDisplayServerWaiters();

}  // namespace ovrin::platform

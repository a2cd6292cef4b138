#pragma once
// One exit per process.
//
// The C library's `exit` runs the exit handlers and static destructors, and it is not safe for
// two threads at once: two callers walk the same handler list together and the process dies
// by a fault instead of ending. Libraries call `exit` from whichever thread they are on (Qt's
// xcb platform on the GUI thread when its X connection breaks, Xlib's default I/O error handling
// on the thread that met the break), so a program with several threads can meet two callers.
//
// This file defines `exit` for every program that links it (the programs export the symbol, so
// the libraries' calls reach it too): the first caller runs the prologue below and then the C
// library's `exit` as usual (or none of it, see `skipExitHandlers`); a caller on another thread
// after that never runs a handler: it waits for the first caller to end the process and, should
// that take longer than a few seconds (a handler stuck on something the waiting thread holds), ends
// it itself with `_exit` and the first caller's status. A call from inside an exit handler (on the
// exiting thread) goes on to the C library as before.
//
// A return from `main` reaches the C library's `exit` directly, not this one; a later `exit`
// from another thread then still runs. A program whose threads may still run at its end ends
// `main` with `exit` instead.
//
// The exit has one bound, fixed when it begins (the first `exit`, or a program's `boundExit`
// when it is asked to stop): every wait of the exit path ends by `exitDeadline()`, and a
// process still running then (its teardown stuck on an X server that stopped answering, a
// thread parked on a broken connection) ends by `_exit` with its status.
#include <chrono>
#include <csignal>
#include <functional>

namespace ovrin {

// Runs once, on the thread whose `exit` ends the process, before any exit handler (a session
// can still send its last message then). Replaces the earlier one; an empty function clears it.
// Clear it before anything it uses goes away. Exceptions it throws are dropped.
void setExitPrologue(std::function<void()> prologue);

// True once a thread has begun the process's exit through `exit`.
bool exitBegun();

// The signals that ask a program to end (see quit_signals.h).
inline constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Notes that the process was asked to stop: one of `kStopSignals` arrived, taken as a quit. From
// then on its exit, through `exit` from any thread, ends with status 0 whatever status it is
// given: a stop that meets the X server's end (a logout: the session manager's SIGTERM, the
// server going away the same moment) ends the same way whichever of the two the process sees
// first. The X server lost with no stop asked stays an error. Async-signal-safe.
void noteStopAsked();

// True once a stop was noted, and also while one of `kStopSignals` is pending for the process:
// sent before the exit began, but its handler has not run yet (the thread it went to is still
// waiting for a processor).
bool stopAsked();

// The process ends within the exit bound from the first call (of this or `exit`) on, with
// `status` unless `exit` is called with another one meanwhile. Later calls change nothing.
void boundExit(int status);

// For a process that may exit while its other threads are still inside a library (an X call to
// a server that stopped answering or went away): from now on its exit flushes the C streams and
// ends with `_exit` and its status, running no exit handler, no static destructor and no
// library's teardown (libX11's frees the locks those threads take). Through `exit`, from any
// thread and at any time before the process has ended (also from the prologue), nothing of them
// runs, whenever they were registered; after a return from `main` only those registered before
// the first call are skipped.
void skipExitHandlers();

// A child forked from this process holds a copy of every file of it (its listening ports among
// them) until it closes them. The process's exit, by any of its ways, waits while such a child
// may still hold them, so that once the process has ended nothing of it holds its ports. Taken
// before the fork and given back once the child has closed what it does not keep (a child that
// closes them first thing and is waited for: never a wait on anything outside). False once the
// exit has begun: then fork nothing.
bool holdExitForFork();
void releaseExitForFork();

// When the exit bound runs out; the far future until the exit has begun.
std::chrono::steady_clock::time_point exitDeadline();
// How long until then, never below zero.
std::chrono::milliseconds exitTimeLeft();

}  // namespace ovrin

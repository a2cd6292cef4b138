#pragma once
// The X server going away (the user logs out, the server crashes or restarts) breaks every
// connection this process has to it. Xlib's own answer is to exit the process from whichever
// thread met the break; a program with several threads on X (capture, cursor, input, the
// toolkit's own) then meets several exits at once. Here a connection of this process's own that
// breaks is marked dead instead: its calls fail from then on without waiting, so the component
// that owns it ends its work, and the program is told once, to end in order.
#include <functional>

namespace ovrin::platform {

// `fn` is called once per process, on the thread that met the first break, from inside an X
// call: it must only hand the news on (post to a queue, start a thread), never wait. Replaces
// the earlier one; an empty function clears it.
void setOnDisplayServerLost(std::function<void()> fn);

// True once one of this process's own X connections broke. With `probe`, also when a new
// connection to the display cannot be opened (the toolkit's connection may have met the break
// before any of ours). The first time it is found, one line in the log names it.
bool displayServerLost(bool probe = false);

}  // namespace ovrin::platform

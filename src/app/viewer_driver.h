#pragma once
// The application side of one viewer session: opens the viewer through qv.h, follows its events,
// keeps the session's settings and the configuration file in step with what the user picks in
// the viewer window, pushes the window's menu and toolbar model, reconnects with new stream
// parameters when a change needs it and rolls back when that fails.
#include <string>

#include "core/session.h"

namespace ovrin::app {

// Blocks for the whole session, on the UI's "session" thread; returns when the viewer closed.
// Setting `ctl.stop` closes the viewer (looked at every 100 ms without an event).
core::SessionEnd run_viewer_session(core::SessionRequest request, core::SessionCtl ctl);

// The UI's viewer commands by name, on the main thread: the running session handles the names
// it knows as its own commands; any other name goes to the connected viewer; without a session
// nothing happens.
void viewer_command(const std::string& name);

// The C callback handed to qv_viewer_open; `ctx` is the session's boxed channel sender, released
// after "closed".
void on_viewer_event(void* ctx, const char* json);

}  // namespace ovrin::app

#pragma once
// What the process does when its X server goes away (see platform/display_server.h): the in-app
// host's viewer is told (Bye 2), so it can say why, and the process exits with status 1 through
// one `exit` (0 when it was asked to stop meanwhile: see base/process_exit.h). With a Qt
// application the main thread does both (Qt itself would exit there once its own connection
// notices); without one, a thread of its own does.
namespace ovrin::bridge {

// Called once, by qv_init.
void installDisplayLossHandling();

}  // namespace ovrin::bridge

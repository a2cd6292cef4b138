/* The C-callable interface between the application (main window, tray, program entry) and the
 * engines (host and viewer). It is the only coupling between the two halves of the program:
 * every function takes and returns C scalars, NUL-terminated UTF-8 texts and opaque context
 * pointers, and every structured value travels as a JSON text. Plain C11, so either side could
 * be rebuilt in another language.
 *
 * Ownership and threads:
 * - Texts passed in are copied before the call returns (or before work is handed to another
 *   thread); the caller may free its argument as soon as the call returns.
 * - Texts returned are heap copies owned by the caller, released with qv_free and nothing else.
 * - No function lets an exception or a failure escape: each returns its neutral result instead.
 * - Events (host status, viewer events) reach the callback on the main thread, in the order the
 *   engines posted them; the text is valid only during the call.
 * - Signals: a signal sent to the process (SIGTERM, SIGINT, SIGHUP, SIGCHLD...) always reaches
 *   the caller's own threads, whether the caller handles it or blocks it and reads it (signalfd,
 *   sigwait), and whenever it starts doing so. Every thread of the library blocks the
 *   asynchronous signals; while a call (or the engines' main-thread work) runs on a thread of
 *   the caller, that thread blocks them too, and one that comes meanwhile waits for its return.
 *   The synchronous signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS) and
 *   SIGPIPE are left alone.
 */
#ifndef OVRIN_BRIDGE_QV_H
#define OVRIN_BRIDGE_QV_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Receives one JSON event: `ctx` is the pointer the caller registered, passed back unchanged;
 * `json` is a NUL-terminated UTF-8 text valid only for the duration of the call. */
typedef void (*qv_event_callback)(void* ctx, const char* json);

/* ---- Process --------------------------------------------------------------------------- */

/* Releases a text returned by this interface; NULL is accepted and ignored. */
void qv_free(char* text);

/* Call first, on the main thread: makes standard output line-buffered, installs the AWDL guard's
 * exit hook and routes the engines' main-thread work to the Qt event loop (from the moment the
 * application object exists). Call it before any output on standard output. From then on the X
 * server going away ends the process with status 1 (0 when the process was asked to stop by
 * SIGTERM, SIGINT or SIGHUP, as at a logout), once the host's session (if any) has told its
 * viewer (Bye 2): on the main thread with an application object, else on a thread of its own. */
void qv_init(void);

/* When the program runs from its installed location without a terminal on standard error:
 * moves host.log aside to host.old.log and sends standard output and error to a new host.log;
 * while another display's program still writes host.log, adds to it instead. Otherwise nothing.
 * For the window application only, once it knows no other instance runs: command-line output
 * stays where the user sent it, and a running instance keeps its log. */
void qv_redirect_logs(void);

/* The name users gave this machine; always a text. */
char* qv_computer_name(void);

/* "a.b.c.d (ifname)" for every up, non-loopback IPv4 address, one per line, no final newline. */
char* qv_local_addresses(void);

/* "ifname=kind" per wired (1) or Wi-Fi (2) interface, one per line, no final newline. */
char* qv_interface_kinds(void);

/* True when this machine decodes HEVC in hardware. Safe on any thread. */
bool qv_hevc_decode_supported(void);

/* ---- Permissions ----------------------------------------------------------------------- */

/* Bit 0: the screen can be captured (the X display opens, MIT-SHM works); bit 1: input can be
 * injected (XTEST). Never prompts. */
uint32_t qv_permissions(void);

/* Asks for what is missing, on the main thread; returns without waiting. */
void qv_request_permissions(void);

/* Opens the settings for permission `which` (0 screen capture, other values input), on the main
 * thread; returns without waiting. */
void qv_open_permission_settings(int32_t which);

/* ---- The in-app host ------------------------------------------------------------------- */

/* Starts hosting on TCP `port` (UDP port + 1 media, port + 2 discovery), or re-enables a host
 * already running with a new password (a different port then waits for the next run). From
 * then on `callback` receives {"event":"host_status","peer":...} on the main thread. Returns
 * NULL on success, else the error text (free it with qv_free); a failed start leaves nothing
 * running. Port 0, ports above 65533 (port + 2 must be a port too) and an empty password are
 * refused; a refused port is named in the app's words.
 *
 * The status events travel through the Qt event loop that qv_init installs as the main thread:
 * they reach `callback` only through a QCoreApplication (or QApplication) whose event loop runs
 * on the main thread. An event posted while no application object exists is dropped, not kept
 * for later; a caller without one still hosts viewers, but its callback is never called. */
char* qv_host_start(uint16_t port, const char* password, qv_event_callback callback, void* ctx);

/* The TCP port the host listens on (UDP media on the next, discovery on the one after): the
 * port of the first successful start, kept until the process ends, whether hosting is on or off;
 * 0 before any start has succeeded. */
uint16_t qv_host_port(void);

/* The UDP port the host answers LAN discovery on (qv_host_port() + 2); 0 when that port could
 * not be had at the first successful start (the host then runs without discovery until the
 * process ends: viewers reach it by its address alone), and 0 before any start has succeeded. */
uint16_t qv_host_discovery_port(void);

/* Stops accepting viewers and answering discovery; the current viewer is disconnected. The
 * status callback stays. No effect before a successful start. */
void qv_host_stop(void);

/* Disconnects the current viewer; hosting stays on. */
void qv_host_disconnect(void);

/* The next viewer must give this password; running sessions stay. An empty text is ignored. */
void qv_host_set_password(const char* password);

/* Ends hosting for the rest of the process, as a program about to exit does; later starts are
 * refused. No new session begins: a viewer whose password check passes meanwhile is told the
 * session ended on this computer (HelloAck 0, then Bye 2), one still waiting gets its connection
 * closed. The current viewer gets Bye 2 and the keys and buttons it holds are released, all
 * before anything that waits on the X server; then the telemetry file is flushed and closed.
 * Returns within 3 s (or by the end of the exit bound, when the process is already exiting),
 * whatever the X server does. When a session is still waiting on an X server that stopped
 * answering by then, that session's threads, its X connections and the host engine are left as
 * they are (never freed), and the process's exit from then on runs no exit handler or static
 * destructor registered before this call: it flushes the C streams and ends with _exit and its
 * status. Releases the X server has not read yet (it stopped answering) still reach it after
 * the process has ended: a small process of the library's own, "ovrin-keeper" (left to init, not
 * a child of the caller), holds that one X connection until the server has read them or closed
 * it. No effect before a successful start. */
void qv_host_shutdown(void);

/* ---- Viewers --------------------------------------------------------------------------- */

/* Opens a viewer for the parameters document `params`; returns its handle at once (never 0).
 * Every event of that viewer goes to `callback` with `ctx`; "closed" is always the last. A
 * refused document ("参数错误"), or a process without a Qt application to show the window in,
 * gets its "closed" on the caller's thread before this returns. */
uint64_t qv_viewer_open(const char* params, qv_event_callback callback, void* ctx);

/* For the functions below, handle 0 means the front viewer window. */
void qv_viewer_set_ui(uint64_t handle, const char* ui);
void qv_viewer_reconnect(uint64_t handle, const char* params);
void qv_viewer_toast(uint64_t handle, const char* text);
/* `codes`: a JSON array of PC set-1 scan codes, pressed in order and released in reverse. */
void qv_viewer_send_combo(uint64_t handle, const char* codes);
void qv_viewer_close(uint64_t handle);
void qv_viewer_command(uint64_t handle, const char* name);

/* "null" without a viewer window, else {"swap_ctrl_cmd":…,"show_stats":…} of the front one.
 * From another thread it waits for the main thread to answer, however long that is busy: never
 * call it from a thread the main thread is waiting for. */
char* qv_viewer_state(void);

#ifdef __cplusplus
}
#endif

#endif /* OVRIN_BRIDGE_QV_H */

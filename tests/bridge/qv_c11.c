/* Compiled as strict C11: qv.h must be plain C, and every function must link with exactly the
 * type the header gives it. */
#include <stddef.h>

#include "bridge/qv.h"

/* Takes the address of each listed bridge function through a pointer whose type is written out by
   hand, then returns how many of those pointers are not null. A C compiler must diagnose a header
   declaration that is incompatible with its pointer, and the references make the linker find the
   symbols. No bridge function is called, so running this starts nothing. With all 25 present the
   result is 25. */
int qv_c11_function_count(void);

int qv_c11_function_count(void) {
    void (*free_fn)(char*) = qv_free;
    /* The void matters: in C11, empty parentheses would leave the parameters unspecified and could
       let a function that takes some pass. */
    void (*init_fn)(void) = qv_init;
    void (*redirect_logs_fn)(void) = qv_redirect_logs;
    char* (*computer_name_fn)(void) = qv_computer_name;
    char* (*local_addresses_fn)(void) = qv_local_addresses;
    char* (*interface_kinds_fn)(void) = qv_interface_kinds;
    /* Neither bool nor the fixed-width integer types come from stddef.h, so these lines compile
       only if qv.h brings them in itself. */
    bool (*hevc_fn)(void) = qv_hevc_decode_supported;
    uint32_t (*permissions_fn)(void) = qv_permissions;
    void (*request_permissions_fn)(void) = qv_request_permissions;
    void (*open_settings_fn)(int32_t) = qv_open_permission_settings;
    char* (*host_start_fn)(uint16_t, const char*, qv_event_callback, void*) = qv_host_start;
    void (*host_stop_fn)(void) = qv_host_stop;
    void (*host_disconnect_fn)(void) = qv_host_disconnect;
    void (*host_set_password_fn)(const char*) = qv_host_set_password;
    void (*host_shutdown_fn)(void) = qv_host_shutdown;
    uint16_t (*host_port_fn)(void) = qv_host_port;
    uint16_t (*host_discovery_port_fn)(void) = qv_host_discovery_port;
    uint64_t (*viewer_open_fn)(const char*, qv_event_callback, void*) = qv_viewer_open;
    void (*viewer_set_ui_fn)(uint64_t, const char*) = qv_viewer_set_ui;
    void (*viewer_reconnect_fn)(uint64_t, const char*) = qv_viewer_reconnect;
    void (*viewer_toast_fn)(uint64_t, const char*) = qv_viewer_toast;
    void (*viewer_send_combo_fn)(uint64_t, const char*) = qv_viewer_send_combo;
    void (*viewer_close_fn)(uint64_t) = qv_viewer_close;
    void (*viewer_command_fn)(uint64_t, const char*) = qv_viewer_command;
    char* (*viewer_state_fn)(void) = qv_viewer_state;

    /* Each comparison adds 1 or 0. A function added above needs its own line here too, and the
       total then grows by one. */
    int n = 0;
    n += free_fn != NULL;
    n += init_fn != NULL;
    n += redirect_logs_fn != NULL;
    n += computer_name_fn != NULL;
    n += local_addresses_fn != NULL;
    n += interface_kinds_fn != NULL;
    n += hevc_fn != NULL;
    n += permissions_fn != NULL;
    n += request_permissions_fn != NULL;
    n += open_settings_fn != NULL;
    n += host_start_fn != NULL;
    n += host_stop_fn != NULL;
    n += host_disconnect_fn != NULL;
    n += host_set_password_fn != NULL;
    n += host_shutdown_fn != NULL;
    n += host_port_fn != NULL;
    n += host_discovery_port_fn != NULL;
    n += viewer_open_fn != NULL;
    n += viewer_set_ui_fn != NULL;
    n += viewer_reconnect_fn != NULL;
    n += viewer_toast_fn != NULL;
    n += viewer_send_combo_fn != NULL;
    n += viewer_close_fn != NULL;
    n += viewer_command_fn != NULL;
    n += viewer_state_fn != NULL;
    return n;
}

// ovrin: the application's entry. Reads the command line and runs one mode.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>

#include "app/cli.h"
#include "app/documents.h"
#include "app/platform_hooks.h"
#include "base/quit_signals.h"
#include "base/utf8.h"
#include "bridge/qv.h"
#include "core/config.h"
#include "core/discovery.h"
#include "core/headless.h"
#include "core/interface_kinds.h"
#include "core/log.h"
#include "core/net.h"
#include "platform/hevc_probe.h"
#include "platform/permissions.h"
#include "ui/run.h"

using namespace ovrin;

namespace {

[[noreturn]] void exit_with(int status, const std::string& err) {
    std::fprintf(stderr, "error: %s\n", err.c_str());
    std::fflush(stderr);
    std::exit(status);
}

// The X display the window application will open, when it opens one at all: empty when Qt is
// set to another platform (offscreen, Wayland) or no display is named.
std::string x11_display_asked() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform && std::string_view(platform).substr(0, 3) != "xcb") return {};
    const char* display = std::getenv("DISPLAY");
    return display ? display : "";
}

// Writes `text` to standard output and flushes it. Output sent to a full disk or a closed
// descriptor is the mode's failure: status 1 with the system's reason, not 0 with nothing
// written.
int print_or_fail(const std::string& text) {
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        exit_with(1, std::string("standard output: ") + std::strerror(errno ? errno : EIO));
    return 0;
}

int run_discover(uint16_t port);
int run_headless(const app::RunHeadless& h);

// Before any library's initialiser, thread or main: a stop that comes while the program loads
// waits for the window application's quit handling instead of ending it by the signal.
[[gnu::used, gnu::section(".preinit_array")]] PreinitEntry holdStopSignalsFirst =
    holdStopSignalsAtStart;

}  // namespace

int main(int argc, char** argv) {
    qv_init();
    core::set_log_sink([](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fputc('\n', stderr);
    });
    std::string kinds;
    if (char* text = qv_interface_kinds()) {
        kinds = utf8Repair(text);
        qv_free(text);
    }
    core::set_interface_kinds(app::parse_interface_kinds(kinds));
    auto args = app::program_args(argc, argv);
    for (const auto& a : args)
        if (!utf8Valid(a)) exit_with(2, "arguments must be valid UTF-8");
    app::scrub_password(argc, argv);

    app::CliOutcome outcome;
    if (args.empty() || (args.size() == 1 && args[0] == "--background")) {
        outcome = app::parse_command_line(args, core::Config{}, nullptr);
    } else {
        outcome =
            app::parse_command_line(args, core::Config::load(), platform::hevcDecodeSupported);
    }

    // Only the window application takes a stop as a quit; the other modes end by the signal.
    if (!std::holds_alternative<app::RunWindow>(outcome)) releaseStopSignals();
    if (std::holds_alternative<app::ShowUsage>(outcome)) return print_or_fail(app::usage_text);
    if (auto* e = std::get_if<app::CliError>(&outcome)) exit_with(2, e->message);
    if (auto* d = std::get_if<app::RunDiscover>(&outcome)) return run_discover(d->port);
    if (auto* h = std::get_if<app::RunHeadless>(&outcome)) return run_headless(*h);
    auto& window = std::get<app::RunWindow>(outcome);
    // Qt aborts the whole process when its X display does not answer: name the display instead.
    if (const std::string display = x11_display_asked();
        !display.empty() && !platform::displayAvailable())
        exit_with(1, "cannot open display " + display);
    const int status = ui::run(app::platform_hooks(),
                               ui::StartOptions{std::move(window.request), window.background});
    // The host's sessions end before the libraries' exit handlers run.
    qv_host_shutdown();
    return status;
}

namespace {

std::string dotted(uint32_t hostOrder) {
    return std::to_string(hostOrder >> 24) + "." + std::to_string((hostOrder >> 16) & 255) + "." +
           std::to_string((hostOrder >> 8) & 255) + "." + std::to_string(hostOrder & 255);
}

int run_discover(uint16_t port) {
    auto found = core::discovery::discover(port, std::chrono::milliseconds(1500));
    if (found.empty()) return print_or_fail("no ovrin hosts found\n");
    // Names come from any machine on the LAN: escape control characters before they reach a
    // terminal.
    std::string out;
    for (const auto& f : found) {
        out += dotted(f.addr) + ":" + std::to_string(f.port) + "  " + escapeControl(f.name) +
               "  (v" + std::to_string(f.version) + ")\n";
        for (const auto& d : f.displays)
            out += "    display " + std::to_string(d.id) + "  " + std::to_string(d.pixelWidth) +
                   "\u00d7" + std::to_string(d.pixelHeight) + (d.isMain ? " main" : "") + "  " +
                   escapeControl(d.name) + "\n";
    }
    return print_or_fail(out);
}

int run_headless(const app::RunHeadless& h) {
    // The dump opens before the host is asked for anything: a path that cannot be written ends
    // the run at once, named, rather than after a session was set up for nothing.
    std::shared_ptr<core::headless::DumpWriter> dump;
    if (h.dump) {
        auto opened = core::headless::DumpWriter::open(*h.dump);
        if (!opened) exit_with(1, opened.error().text());
        dump = std::move(*opened);
    }
    core::SessionRequest req = h.request;
    core::discovery::resolve_native(req);
    auto params = req.params(false);
    auto conn = core::net::connect(req.host, req.port, params);
    if (!conn) exit_with(1, conn.error().text());
    conn->stats->ready = true;
    const auto& info = conn->info;
    std::fprintf(stderr, "connected to %s: %s %ux%u@%u %u kbps, audio %s, clipboard %s\n",
                 escapeControl(info.host_name).c_str(), info.hevc ? "HEVC" : "H.264", info.width,
                 info.height, info.fps, info.kbps, info.audio ? "true" : "false",
                 info.clipboard ? "true" : "false");
    auto done =
        core::headless::run(std::move(*conn), core::headless::Options{h.seconds, std::move(dump)});
    if (!done) exit_with(1, done.error().text());
    return 0;
}

}  // namespace

// ovrin: the application's entry. Reads the command line and runs one mode.
#include <cstdio>
#include <iostream>

#include "app/cli.h"
#include "base/utf8.h"
#include "core/config.h"

using namespace ovrin;

namespace {

[[noreturn]] void exit_with(int status, const std::string& err) {
    std::fprintf(stderr, "error: %s\n", err.c_str());
    std::fflush(stderr);
    std::exit(status);
}

bool hevc_decode_supported() {
    return false;
}

int run_discover(uint16_t port);
int run_headless(const app::RunHeadless& h);

}  // namespace

int main(int argc, char** argv) {
    auto args = app::program_args(argc, argv);
    for (const auto& a : args)
        if (!utf8Valid(a)) exit_with(2, "arguments must be valid UTF-8");
    app::scrub_password(argc, argv);

    app::CliOutcome outcome;
    if (args.empty() || (args.size() == 1 && args[0] == "--background")) {
        outcome = app::parse_command_line(args, core::Config{}, nullptr);
    } else {
        outcome = app::parse_command_line(args, core::Config::load(), hevc_decode_supported);
    }

    if (std::holds_alternative<app::ShowUsage>(outcome)) {
        std::fputs(app::usage_text, stdout);
        return 0;
    }
    if (auto* e = std::get_if<app::CliError>(&outcome)) exit_with(2, e->message);
    if (auto* d = std::get_if<app::RunDiscover>(&outcome)) return run_discover(d->port);
    if (auto* h = std::get_if<app::RunHeadless>(&outcome)) return run_headless(*h);
    // The window modes need the main window, which this build does not have.
    std::fputs("ovrin: this build has no window; use --discover or <host-ip> --headless\n", stderr);
    return 1;
}

namespace {

int run_discover(uint16_t) {
    std::fputs("no ovrin hosts found\n", stdout);
    return 0;
}

int run_headless(const app::RunHeadless&) {
    exit_with(1, "headless client unavailable");
}

}  // namespace

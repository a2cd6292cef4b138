#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace ovrin::test {

// A private X server for one test or suite: Xvfb on a display number it picks itself
// (-displayfd), -noreset, -nolisten tcp. DISPLAY is set for the test process while it lives.
class Xvfb {
  public:
    struct Monitor {
        std::string name;  // e.g. "DP-1"
        int width, height, x, y;
        bool primary = false;
    };
    struct Options {
        int width = 1920;
        int height = 1080;
        int depth = 24;
        // When not empty, the screen is split into these monitors with `xrandr --setmonitor`.
        std::vector<Monitor> monitors;
        // The server ends when the test process does rather than with this object: for a
        // server shared by a whole program, whose background X work (closing a session's
        // connections, cursor and power jobs) may still touch it while the program exits.
        bool endsWithProcess = false;
        // The server notes every client connection (-audit 2), for `connectionsFrom`.
        bool auditConnections = false;
    };

    // None (with `why` set) when Xvfb cannot be started.
    static std::unique_ptr<Xvfb> start(const Options& opts, std::string* why = nullptr);
    static std::unique_ptr<Xvfb> start() { return start(Options{}); }
    ~Xvfb();

    // ":N"
    const std::string& display() const { return display_; }
    // The server's process, for tests that account for the CPU time it spends.
    pid_t pid() const { return proc_ ? proc_->pid() : -1; }
    // Connections the server has accepted from process `pid` so far (with `auditConnections`).
    size_t connectionsFrom(pid_t pid) const;
    // Runs a shell command with this DISPLAY; returns its exit status.
    int run(const std::string& command) const;
    std::string output(const std::string& command) const;
    // Replaces the monitor layout.
    bool setMonitors(const std::vector<Monitor>& monitors) const;
    // Ends the server at once (SIGKILL), as a session's end or a crash may; also a server
    // stopped with SIGSTOP. Its socket file stays: the next server to take its display number
    // replaces it, and removing it here could remove that server's.
    void kill();

  private:
    std::unique_ptr<Process> proc_;
    std::string display_;
    std::string previousDisplay_;
    bool hadDisplay_ = false;
    bool endsWithProcess_ = false;
};

// A private Xvfb with openbox managing its screen (full-screen geometry and window states need a
// window manager), ready once openbox has claimed the screen's window-manager selection: a window
// opened before that is left undecorated, then taken over mid-test. The window manager goes
// before the X server.
struct ManagedScreen {
    std::unique_ptr<Xvfb> xvfb;
    std::unique_ptr<Process> wm;
};
// None (with `why` set) when Xvfb does not start or openbox does not claim the screen in 20 s.
std::optional<ManagedScreen> startManagedScreen(const Xvfb::Options& options,
                                                std::string* why = nullptr);

}  // namespace ovrin::test

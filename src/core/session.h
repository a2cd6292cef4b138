#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "wire/display_list.h"

namespace ovrin::core {

// One display of a host, as display lists carry it.
using DisplayInfo = ovrin::wire::DisplayInfo;

// What the main window or the command line asks a session for.
struct SessionRequest {
    std::string host;  // as typed or found: IPv4 text or a name
    std::string password;
    // Explicit kbit/s replacing the preset's (--bitrate); used unchanged, no limits.
    std::optional<uint32_t> bitrate;
    Settings settings;
    // The chosen display's native width and height, when known.
    std::optional<std::pair<uint32_t, uint32_t>> native;
    uint32_t display_id = 0;
    // Explicit stream width and height replacing the preset's box (--width/--height).
    std::optional<std::pair<uint16_t, uint16_t>> size;
    uint16_t port = 0;
    bool hevc_supported = false;

    // The stream request: Settings::to_params, then the explicit size (an Auto codec is chosen
    // again for it; the bitrate is not recomputed), the explicit bitrate, and the cursor drawn
    // into the video in game mode. Pure.
    StreamParams params(bool game_mode) const;
};

// A text one thread writes and another reads.
class SharedText {
  public:
    void set(std::string text);
    std::string get() const;

  private:
    mutable std::mutex mutex_;
    std::string text_;
};

// A value one thread writes and another reads; none until first written.
template <class T>
class Shared {
  public:
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    std::optional<T> get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

  private:
    mutable std::mutex mutex_;
    std::optional<T> value_;
};

// A callback slot set on one thread and fired on another. Firing takes a snapshot under the
// lock and calls it after releasing the lock, so set() may run at any time.
class SharedCallback {
  public:
    void set(std::function<void()> fn);
    // Does nothing while unset.
    void call() const;

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<const std::function<void()>> fn_;
};

// The live control record of one viewer session. Copies share every part, so the main window
// and the session driver hold the same state.
struct SessionCtl {
    // Set by the main window to end the session; the session driver then closes the viewer.
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    // Set by the session driver once the viewer reports it is connected.
    std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);
    // What the connect form shows: the connecting line, then the stream's description.
    std::shared_ptr<SharedText> status = std::make_shared<SharedText>();
    // The connected host's OS byte (0 macOS, 1 Windows, 2 Linux), -1 until the first connect;
    // set by the session driver before `connected`.
    std::shared_ptr<std::atomic<int>> host_os = std::make_shared<std::atomic<int>>(-1);
    // The settings the viewer last connected with (the viewer's menus change them), set by the
    // session driver at every connect before `notify`; what the main window shows meanwhile.
    std::shared_ptr<Shared<Settings>> settings = std::make_shared<Shared<Settings>>();
    // The application's own copy of the configuration, kept current by the application while
    // the session runs. A save of the session driver that finds config.json missing (removed
    // while the application runs) writes this copy with its change, as the application's own
    // saves do; none when no application runs the session.
    std::shared_ptr<Shared<Config>> config = std::make_shared<Shared<Config>>();
    // Fired by the session driver right after it sets `connected` at the first connect, and
    // whenever `status` or `settings` change after that (a reconnect or the host changing the
    // stream).
    std::shared_ptr<SharedCallback> notify = std::make_shared<SharedCallback>();
};

// How a viewer session ended.
struct SessionEnd {
    std::vector<DisplayInfo> displays;  // as last reported; empty when never connected
    // Present once connected; its presence makes the application remember the host.
    std::optional<std::string> host_name;
    // Shown to the user when the session failed; absent for an ordinary end.
    std::optional<std::string> error;
    Settings settings;  // as they stood at the end, written back into the configuration
    uint32_t display_id = 0;
    std::optional<uint8_t> host_os;
};

}  // namespace ovrin::core

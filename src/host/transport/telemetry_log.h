#pragma once
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace ovrin::host {

// Writes the host's session records to one JSON Lines file: one object per line, keys sorted
// at every level, each stamped with "ts_ms" (wall-clock ms since 1970) unless it has one.
// Serialisation runs on the caller's thread; buffering and every file operation run on the
// logger's own serial queue ("ovrin.telemetry.log"), so no streaming thread ever touches the
// file. The buffer is written at 16 KiB or every 2 s; the file rotates at 20 MiB, keeping
// `path`, `path`.1 and `path`.2. File-system failures lose lines but never stop the host.
//
// An empty path disables the logger: every call returns at once. The host passes
// stateDir() / "telemetry.jsonl"; the command-line host may pass another path or none.
class TelemetryLogger {
  public:
    static constexpr size_t flushThreshold = 16384;
    static constexpr uint64_t maxFileBytes = 20 * 1024 * 1024;
    static constexpr int keepFiles = 3;

    explicit TelemetryLogger(std::string path);
    // Writes what is buffered and closes the file.
    ~TelemetryLogger();
    TelemetryLogger(const TelemetryLogger&) = delete;
    TelemetryLogger& operator=(const TelemetryLogger&) = delete;

    // Any thread. `record` should be an object; anything else is dropped.
    void log(nlohmann::json record);
    // Returns once every record logged before the call is written. Not from the logger's queue.
    void flush();
    // Stops the flush timer, writes the buffer and closes the file. A later record is still
    // buffered and reopens the file once the buffer reaches the threshold.
    void close();

    const std::string& path() const { return path_; }
    bool enabled() const { return enabled_; }

  private:
    struct State;
    std::string path_;
    bool enabled_;
    std::shared_ptr<State> state_;
};

}  // namespace ovrin::host

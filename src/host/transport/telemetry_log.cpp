#include "host/transport/telemetry_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "base/paths.h"
#include "base/serial_queue.h"

namespace ovrin::host {

namespace fs = std::filesystem;

namespace {
constexpr size_t bufferReserve = 17408;
constexpr std::chrono::seconds flushInterval{2};
}  // namespace

// Everything the queue owns. Jobs hold it weakly; the queue itself is stopped by the logger.
struct TelemetryLogger::State {
    explicit State(std::string p) : path(std::move(p)), queue("ovrin.telemetry.log") {
        buffer.reserve(bufferReserve);
    }

    const std::string path;
    SerialQueue queue;
    // Queue only.
    std::string buffer;
    int fd = -1;
    uint64_t currentFileSize = 0;
    TimerHandle flushTimer;

    void openFile() {
        const fs::path p(path);
        // Records name the viewer's address: the file and any folder made for it are the
        // owner's alone.
        if (p.has_parent_path()) createPrivateDirs(p.parent_path());
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return;
        const off_t end = ::lseek(fd, 0, SEEK_END);
        currentFileSize = end < 0 ? 0 : static_cast<uint64_t>(end);
    }

    void closeFile() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    void rotate() {
        closeFile();
        std::error_code ec;
        const std::string one = path + ".1", two = path + ".2";
        fs::remove(two, ec);
        if (fs::exists(one, ec)) {
            fs::remove(two, ec);
            fs::rename(one, two, ec);
        }
        if (fs::exists(path, ec)) {
            fs::remove(one, ec);
            fs::rename(path, one, ec);
        }
        openFile();
    }

    bool writeAll() {
        size_t done = 0;
        while (done < buffer.size()) {
            ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    void writeBuffer() {
        if (buffer.empty()) return;
        if (fd < 0) openFile();
        if (currentFileSize + buffer.size() >= maxFileBytes) rotate();
        if (fd >= 0) {
            if (writeAll()) {
                currentFileSize += buffer.size();
            } else {
                // A write cut short (disk full, file size limit) may have left part of a line:
                // cut the file back to its last whole line so the next buffer never lands
                // behind it. The lines of this buffer are lost; the next write reopens the file.
                if (::ftruncate(fd, static_cast<off_t>(currentFileSize)) != 0) {
                    const off_t end = ::lseek(fd, 0, SEEK_END);
                    if (end >= 0) currentFileSize = static_cast<uint64_t>(end);
                }
                closeFile();
            }
        }
        buffer.clear();
    }

    void append(const std::string& line) {
        buffer += line;
        buffer += '\n';
        if (buffer.size() >= flushThreshold) writeBuffer();
    }
};

TelemetryLogger::TelemetryLogger(std::string path)
    : path_(std::move(path)), enabled_(!path_.empty()) {
    if (!enabled_) return;
    state_ = std::make_shared<State>(path_);
    std::weak_ptr<State> weak = state_;
    state_->queue.post([weak] {
        auto s = weak.lock();
        if (!s) return;
        s->openFile();
        s->flushTimer = s->queue.repeat(
            flushInterval,
            [weak] {
                if (auto st = weak.lock()) st->writeBuffer();
            },
            flushInterval);
    });
}

TelemetryLogger::~TelemetryLogger() {
    if (!enabled_) return;
    close();
    state_->queue.stop();
}

void TelemetryLogger::log(nlohmann::json record) {
    if (!enabled_ || !record.is_object()) return;
    if (!record.contains("ts_ms")) {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        record["ts_ms"] = static_cast<int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    }
    // nlohmann::json keeps object keys sorted at every level; invalid UTF-8 becomes U+FFFD.
    std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::weak_ptr<State> weak = state_;
    state_->queue.post([weak, line = std::move(line)] {
        if (auto s = weak.lock()) s->append(line);
    });
}

void TelemetryLogger::flush() {
    if (!enabled_) return;
    State* s = state_.get();
    s->queue.sync([s] { s->writeBuffer(); });
}

void TelemetryLogger::close() {
    if (!enabled_) return;
    State* s = state_.get();
    s->queue.sync([s] {
        s->flushTimer.cancel();
        s->flushTimer = TimerHandle();
        s->writeBuffer();
        s->closeFile();
    });
}

}  // namespace ovrin::host

// libavcodec's own diagnostics ("[libx264 @ 0x…] using cpu capabilities…" on every encoder open
// and close) go through the host's log line instead of raw to stderr, warnings and worse only.
#include <mutex>
#include <string>

#include "base/log.h"
#include "platform/av/av_util.h"

extern "C" {
#include <libavutil/log.h>
}

namespace ovrin::platform::av {

namespace {

void toLog(void* avcl, int level, const char* fmt, va_list args) {
    if (level > AV_LOG_WARNING) return;
    // Lines may come in pieces; each thread keeps its own prefix state.
    thread_local int printPrefix = 1;
    char line[1024];
    av_log_format_line2(avcl, level, fmt, args, line, sizeof line, &printPrefix);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) return;
    log(std::string(level <= AV_LOG_ERROR ? "libav error: " : "libav: ") + text);
}

}  // namespace

void routeAvLog() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_WARNING);
        av_log_set_callback(toLog);
    });
}

}  // namespace ovrin::platform::av

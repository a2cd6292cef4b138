#include "core/log.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace ovrin::core {

namespace {
using Sink = std::shared_ptr<const std::function<void(std::string_view)>>;
std::mutex sinkMu;
// Worker threads log until the process ends, also while it exits: the slot is never destroyed.
Sink& sinkFn() {
    static auto* sink = new Sink();
    return *sink;
}
}  // namespace

void set_log_sink(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(sinkMu);
    if (!sinkFn())
        sinkFn() = std::make_shared<const std::function<void(std::string_view)>>(std::move(sink));
}

void core_log(std::string_view text) {
    Sink fn;
    {
        std::lock_guard lock(sinkMu);
        fn = sinkFn();
    }
    if (fn && *fn) {
        (*fn)(text);
        return;
    }
    std::string line(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace ovrin::core

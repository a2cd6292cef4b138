#pragma once
#include <functional>
#include <string_view>

namespace ovrin::core {

// The core services' log sink: set once by the program entry; until then a line goes to
// standard error with a newline.
void set_log_sink(std::function<void(std::string_view)> sink);
void core_log(std::string_view text);

}  // namespace ovrin::core

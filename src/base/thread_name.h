#pragma once
#include <string>
#include <string_view>

namespace ovrin {

// Names the calling thread. Linux takes 15 bytes, so "ovrin." is dropped and the rest cut;
// logs keep the full label.
void setThreadName(std::string_view label);
std::string shortThreadName(std::string_view label);

}  // namespace ovrin

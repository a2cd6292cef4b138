#pragma once
#include <string>
#include <string_view>

namespace ovrin {

// Decodes UTF-8 replacing each invalid sequence (its maximal valid prefix, at least one byte)
// with U+FFFD, as lossy UTF-8 readers do.
std::string utf8Repair(std::string_view bytes);

bool utf8Valid(std::string_view bytes);

// For text from other machines printed on a terminal: C0 controls, DEL and C1 controls become
// visible escapes (\x1b, \u009b) so no terminal escape sequence gets through. Invalid UTF-8 is
// repaired first.
std::string escapeControl(std::string_view text);

}  // namespace ovrin

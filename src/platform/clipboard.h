#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ovrin::platform {

// The desktop's text clipboard. Every call runs on the main thread (the GUI thread of the
// toolkit that owns the clipboard).
class Clipboard {
  public:
    virtual ~Clipboard() = default;
    // Grows by at least one whenever the clipboard's contents change, by this process or another.
    virtual int64_t changeCount() = 0;
    // The text held, as UTF-8; none when the contents hold no text.
    virtual std::optional<std::string> text() = 0;
    // Replaces the contents with `text` (UTF-8).
    virtual void setText(const std::string& text) = 0;
};

// The process's clipboard (QClipboard on Linux). Call on the main thread, with the
// QGuiApplication running there.
std::shared_ptr<Clipboard> systemClipboard();

}  // namespace ovrin::platform

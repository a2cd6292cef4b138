#pragma once
// Files of assets/ compiled into the program (the theme document and ovrin's own icons), so
// the application needs nothing beside its executable to draw itself.
#include <cstddef>
#include <span>

namespace ovrin::ui {

struct EmbeddedAsset {
    const char* path;  // relative to assets/, e.g. "icons/sun.svg"
    const unsigned char* data;
    size_t size;
};

std::span<const EmbeddedAsset> embedded_assets();

}  // namespace ovrin::ui

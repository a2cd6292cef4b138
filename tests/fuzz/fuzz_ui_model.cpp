// The viewer's UI model reader on arbitrary text: it must never throw or crash, and whatever it
// accepts keeps the edge toolbar's position inside 0..1.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "viewer/viewer_ui_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto model = ovrin::viewer::ViewerUIModel::parse(text);
    if (model && !(model->edgePos >= 0 && model->edgePos <= 1)) std::abort();
    return 0;
}

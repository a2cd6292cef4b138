// The config.json reader (strict JSON, every value's reading rule) on arbitrary text.
#include <string_view>

#include "core/config.h"

using namespace ovrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)core::Config::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}

#pragma once
// Test-only RandR output properties, kept apart so X11 headers stay out of the test sources.
#include <cstdint>
#include <string>
#include <vector>

namespace ovrin::test {

// Gives the RandR output `output` an EDID property, as a real monitor's driver does. False when
// the output is not there.
bool setOutputEdid(const std::string& output, const std::vector<uint8_t>& edid);

}  // namespace ovrin::test

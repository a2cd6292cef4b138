#pragma once
#include <filesystem>
#include <string>

namespace ovrin::test {

// An empty folder of the running test: `prefix`-<pid>-<test name> in the temporary folder,
// emptied first when an earlier run left it behind. The caller removes it when done.
std::filesystem::path freshTestFolder(const std::string& prefix);

}  // namespace ovrin::test

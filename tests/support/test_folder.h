#pragma once
#include <filesystem>
#include <string>

namespace ovrin::test {

// An empty folder of the running test: `prefix`-<pid>-<test name> in the temporary folder,
// emptied first when an earlier run left it behind. The caller removes it when done.
std::filesystem::path freshTestFolder(const std::string& prefix);

// Where the running test keeps its picture `name`: `name`.png in a folder of the test's own
// (freshTestFolder "ovrin-pictures"), made when it keeps its first. Two runs at once, or two
// tests, never write the same file. When the test ends the folder goes if the test passed; a
// failed test's pictures stay for a person to look at, and their folder is printed.
std::string testPicture(const std::string& name);

}  // namespace ovrin::test

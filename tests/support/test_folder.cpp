#include "support/test_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

namespace ovrin::test {

std::filesystem::path freshTestFolder(const std::string& prefix) {
    namespace fs = std::filesystem;
    // A parameterised test's name holds a "/": one folder, not one inside another that the
    // test's removal of the inner one would leave behind.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    const fs::path dir =
        fs::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

}  // namespace ovrin::test

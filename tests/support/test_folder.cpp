#include "support/test_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace ovrin::test {

std::filesystem::path freshTestFolder(const std::string& prefix) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() /
                         (prefix + "-" + std::to_string(::getpid()) + "-" +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

}  // namespace ovrin::test

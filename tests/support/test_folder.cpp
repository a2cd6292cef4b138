#include "support/test_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace ovrin::test {

namespace fs = std::filesystem;

fs::path freshTestFolder(const std::string& prefix) {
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

namespace {

// The running test's picture folder, if it has kept a picture; at the test's end it goes or,
// when the test failed, stays.
class PictureFolder : public ::testing::EmptyTestEventListener {
  public:
    fs::path folder() {
        std::lock_guard l(mu_);
        if (folder_.empty()) folder_ = freshTestFolder("ovrin-pictures");
        return folder_;
    }
    void OnTestEnd(const ::testing::TestInfo& test) override {
        std::lock_guard l(mu_);
        if (folder_.empty()) return;
        if (test.result()->Failed())
            std::printf("pictures kept in %s\n", folder_.c_str());
        else
            fs::remove_all(folder_);
        folder_.clear();
    }

  private:
    std::mutex mu_;
    fs::path folder_;
};

PictureFolder& pictureFolder() {
    // Told of each test's end from the first picture on; gtest owns it from then.
    static PictureFolder* const folder = [] {
        auto* f = new PictureFolder;
        ::testing::UnitTest::GetInstance()->listeners().Append(f);
        return f;
    }();
    return *folder;
}

}  // namespace

std::string testPicture(const std::string& name) {
    return (pictureFolder().folder() / (name + ".png")).string();
}

}  // namespace ovrin::test

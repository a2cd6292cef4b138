#pragma once
#include <filesystem>
#include <memory>
#include <string>

namespace ovrin::test {

// A full disk made real: a tmpfs of a few pages mounted on a folder of the test's, which it can
// fill to the last byte and free again. The mount is made in a mount namespace of the calling
// thread's own (the programs it starts share it), so it goes with the test process even when the
// test dies before it could unmount. Needs root.
class SmallDisk {
  public:
    // Mounts `bytes` of tmpfs on `dir`, which must exist; none, with the reason, when it cannot.
    static std::unique_ptr<SmallDisk> mount(const std::filesystem::path& dir, size_t bytes,
                                            std::string* why);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Writes zeros into a file at the top of the disk until a write fails with ENOSPC; false
    // when some other error stopped it first.
    bool fill();
    // Removes what `fill` wrote.
    void free();

  private:
    explicit SmallDisk(std::filesystem::path dir) : dir_(std::move(dir)) {}
    std::filesystem::path filler() const { return dir_ / "zeros"; }
    std::filesystem::path dir_;
};

}  // namespace ovrin::test

/*
 * Finds the user's config and state folders from the environment, afresh on each call, and creates
 * folders with owner-only access.
 */
#include "base/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace ovrin {

namespace fs = std::filesystem;

fs::path homeDir() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    // The returned path copies pw_dir, which lives in storage a later getpwuid may overwrite.
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

static fs::path xdg(const char* var, const char* fallback) {
    const char* v = std::getenv(var);
    // The XDG rules ignore relative paths.
    if (v && *v == '/') return fs::path(v) / "ovrin";
    return homeDir() / fallback / "ovrin";
}

fs::path configDir() {
    return xdg("XDG_CONFIG_HOME", ".config");
}
fs::path stateDir() {
    return xdg("XDG_STATE_HOME", ".local/state");
}

bool createPrivateDirs(const fs::path& dir) {
    fs::path sofar;
    for (const fs::path& part : dir) {
        // For /a/b this grows through /, /a and /a/b, so each parent exists before its child.
        sofar /= part;
        if (sofar == sofar.root_path()) continue;
        // An existing folder fails with EEXIST and keeps its mode; any other failure shows below.
        ::mkdir(sofar.c_str(), 0700);
    }
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ensurePrivateDir(const fs::path& dir) {
    // The result can be ignored: with a parent missing, the mkdir below fails with ENOENT.
    if (dir.has_parent_path()) createPrivateDirs(dir.parent_path());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // An existing 0755 folder is tightened to 0700; another user's keeps its mode and still
    // returns true.
    if ((st.st_mode & 0777) != 0700 && st.st_uid == geteuid()) ::chmod(dir.c_str(), 0700);
    return true;
}

}  // namespace ovrin

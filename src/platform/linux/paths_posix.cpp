#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/paths.h"
#include "platform/linux/os_error.h"

namespace bolk {

Expected<std::filesystem::path> user_data_base() {
    // Relative values are invalid by the XDG rules and are ignored.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
        return std::filesystem::path(xdg);
    }
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') {
        const passwd* pw = getpwuid(getuid());
        home = pw ? pw->pw_dir : nullptr;
    }
    if (!home || home[0] != '/') {
        return Expected<std::filesystem::path>::failure("unknown path: no home directory");
    }
    return std::filesystem::path(home) / ".local" / "share";
}

Expected<std::filesystem::path> create_private_dirs(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> missing;
    std::filesystem::path p = dir;
    struct stat st;
    while (!p.empty() && ::stat(p.c_str(), &st) != 0 && errno == ENOENT) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
        p = p.parent_path();
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
            return Expected<std::filesystem::path>::failure(os_error_text(errno));
        }
    }
    if (::stat(dir.c_str(), &st) != 0) {
        return Expected<std::filesystem::path>::failure(os_error_text(errno));
    }
    if (!S_ISDIR(st.st_mode)) return Expected<std::filesystem::path>::failure(os_error_text(EEXIST));
    return dir;
}

}  // namespace bolk

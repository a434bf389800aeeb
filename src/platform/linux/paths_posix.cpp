#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/os_error.h"
#include "platform/paths.h"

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
    // The folder as found, not what a symbolic link in its place points to: its owner and mode
    // decide who else can plant or read the files the program keeps there.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == ELOOP || (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
            return Expected<std::filesystem::path>::failure(
                "Папка " + dir.string() + " отклонена: это символическая ссылка.");
        }
        // Something other than a folder has the name: the system's text for a name that is taken.
        if (err == ENOTDIR && ::lstat(dir.c_str(), &st) == 0) err = EEXIST;
        return Expected<std::filesystem::path>::failure(os_error_text(err));
    }
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return Expected<std::filesystem::path>::failure(os_error_text(err));
    }
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        return Expected<std::filesystem::path>::failure(
            "Папка " + dir.string() + " отклонена: она принадлежит другому пользователю (uid " +
            std::to_string(st.st_uid) + ").");
    }
    // A folder made by an older version, or by hand, may be open to others (0755 would show the
    // page's stored subscription address to every user of the machine).
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        int err = errno;
        ::close(fd);
        return Expected<std::filesystem::path>::failure(os_error_text(err));
    }
    ::close(fd);
    return dir;
}

}  // namespace bolk

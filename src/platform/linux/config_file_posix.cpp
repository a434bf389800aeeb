#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/config_file.h"
#include "platform/linux/os_error.h"

namespace bolk {

namespace {

std::string refused_file(const std::filesystem::path& file, const char* why) {
    return "Файл " + file.string() + " отклонён: " + why;
}

std::string foreign_owner(const std::filesystem::path& file, uid_t owner) {
    return "Файл " + file.string() + " отклонён: он принадлежит другому пользователю (uid " +
           std::to_string(owner) + ").";
}

bool write_all(int fd, const std::string& text, int* err) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            *err = errno;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

Expected<NativeFile> open_private_file(const std::filesystem::path& file) {
    using R = Expected<NativeFile>;
    // Not emptied on opening: a file that turns out to be someone else's must stay as it was.
    // O_NONBLOCK keeps a planted FIFO from blocking the open until someone reads it.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == ELOOP) return R::failure(refused_file(file, "это символическая ссылка."));
        if (errno == ENXIO) return R::failure(refused_file(file, "это не обычный файл."));
        return R::failure(os_error_text(errno));
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return R::failure(os_error_text(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return R::failure(refused_file(file, "это не обычный файл."));
    }
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        return R::failure(foreign_owner(file, st.st_uid));
    }
    // A file left by an older run may be readable by others; narrow it before anything is written.
    if (((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) || ::ftruncate(fd, 0) != 0 ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        int err = errno;
        ::close(fd);
        return R::failure(os_error_text(err));
    }
    return fd;
}

Expected<bool> write_private_file(const std::filesystem::path& file, const std::string& text) {
    using R = Expected<bool>;
    // What has the name now is replaced by a rename, never opened, so a symbolic link there is
    // replaced rather than followed; a file of another user is left alone.
    struct stat st;
    if (::lstat(file.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
        return R::failure(foreign_owner(file, st.st_uid));
    }
    // A new file of a name nobody else can have guessed, created 0600, in the same folder so
    // that the rename stays on one file system. The reader sees the old text or the new, whole.
    std::string tmp = file.string() + ".XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return R::failure(os_error_text(errno));
    int err = 0;
    bool ok = write_all(fd, text, &err);
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(tmp.c_str(), file.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        return R::failure(os_error_text(err));
    }
    return true;
}

bool read_shared_file(const std::filesystem::path& file, std::string* text) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    text->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return false;  // for example a folder where the log should be
        }
        if (n == 0) break;
        text->append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

}  // namespace bolk

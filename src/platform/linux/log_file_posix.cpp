/*
 * Returns at most the last max_bytes of a log file: a missing file gives empty text, while a link,
 * a non-regular file or another user's file gives a failure. Reading uses pread from a computed
 * offset and stops early if the file shrinks.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/os_error.h"
#include "platform/log_file.h"

namespace bolk {

Expected<std::string> read_log_end(const std::filesystem::path& file, std::size_t max_bytes) {
    using R = Expected<std::string>;
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::string();
        // O_NOFOLLOW makes open fail with ELOOP on a symbolic link, which is reported like a
        // non-regular file.
        if (errno == ELOOP) return R::failure(log_not_regular_text(file));
        return R::failure(os_error_text(errno));
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return R::failure(log_not_regular_text(file));
    }
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        return R::failure(log_foreign_text(file));
    }
    const off_t size = st.st_size;
    // With a 10000-byte file and max_bytes 4096, reading starts at 5904; a 3000-byte file is read
    // from 0.
    off_t at = size > static_cast<off_t>(max_bytes) ? size - static_cast<off_t>(max_bytes) : 0;
    std::string text;
    text.resize(static_cast<std::size_t>(size - at));
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::pread(fd, text.data() + got, text.size() - got, at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return R::failure(os_error_text(e));
        }
        if (n == 0) break;  // emptied by a rotation meanwhile
        got += static_cast<std::size_t>(n);
    }
    // Drops the unread tail when the file became shorter than fstat reported.
    text.resize(got);
    ::close(fd);
    return text;
}

}  // namespace bolk

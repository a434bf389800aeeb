/*
 * Finds and creates the program's per-user work folders and reads the readable end of a core log.
 * tun_dir builds on data_dir, which builds on the platform's user data base, and any failure along
 * the way is passed up unchanged. tail_lines reads at most TAIL_BYTES from the end of a file,
 * drops a first line that is probably cut, repairs the UTF-8, removes colour codes and keeps the
 * last TAIL_LINES lines.
 */
#include "core/work_dirs.h"

#include <vector>

#include "base/identity.h"
#include "base/utf8.h"
#include "platform/log_file.h"
#include "platform/paths.h"

namespace bolk {
namespace {

// The core colours its log even into a file; the user should read plain text.
std::string strip_ansi(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Only CSI sequences (ESC followed by '[') are removed. Bytes in 0x20–0x3F are skipped,
        // then a final byte in 0x40–0x7E ends the sequence. For example, "\x1b[31mred" stops j at
        // 'm', and the output is "red".
        if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 &&
                   static_cast<unsigned char>(s[j]) <= 0x3F) {
                ++j;
            }
            // Without a valid final byte, because the text ended or another byte came, the ESC is
            // copied as it is and the scan resumes after it.
            if (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x40 &&
                static_cast<unsigned char>(s[j]) <= 0x7E) {
                // Setting i to j, followed by the loop's ++i, skips the final byte as well.
                i = j;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

}  // namespace

Expected<std::filesystem::path> data_dir() {
    auto base = user_data_base();
    if (!base) return base;
    return create_private_dirs(*base / APP_IDENTIFIER);
}

Expected<std::filesystem::path> tun_dir() {
    auto dir = data_dir();
    if (!dir) return dir;
    return create_private_dirs(*dir / "tun");
}

Expected<std::string> tail_lines(const std::filesystem::path& file) {
    auto end = read_log_end(file, TAIL_BYTES);
    if (!end) return end;
    std::string text = std::move(*end);
    // Read from the middle, the first line is most likely cut: it goes, unless it is all there is.
    if (text.size() == TAIL_BYTES) {
        std::size_t nl = text.find('\n');
        if (nl != std::string::npos && nl + 1 < text.size()) text.erase(0, nl + 1);
    }
    text = strip_ansi(utf8_lossy(std::move(text)));

    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::size_t end = nl;
        // A CRLF ending loses its '\r' too. A text ending in '\n' gives no empty last line,
        // because the loop stops once start reaches the size.
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = nl + 1;
    }
    std::size_t first = lines.size() > TAIL_LINES ? lines.size() - TAIL_LINES : 0;
    std::string out;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace bolk

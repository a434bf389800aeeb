/*
 * Checks the log tail reader and the work-folder functions inside a per-test sandbox. The tail
 * tests write one file under the sandbox root and compare what tail_lines returns with the
 * expected text. They cover line ends, invalid UTF-8, colour codes, missing files, folders and
 * files larger than TAIL_BYTES. The folder tests check that tun_dir creates the application folder
 * and its tun folder, owner-only outside Windows, and that failures carry the system's error text.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "core/work_dirs.h"
#include "test_support.h"

namespace bolk {
namespace {

using test::Sandbox;
using test::write_file;

// One table row: the name printed on failure, the content written to the log, and the text
// tail_lines must return.
struct TailCase {
    const char* name;
    std::string content;
    std::string expected;
};

std::string numbered(int from, int to, const char* eol) {
    std::string s;
    for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + eol;
    return s;
}

// The same lines as the tail gives them back: no line feed after the last.
std::string joined(int from, int to) {
    std::string s = numbered(from, to, "\n");
    s.pop_back();
    return s;
}

TEST(TailLines, KeepsTheLastTwelveLinesAsTheUserShouldSeeThem) {
    Sandbox sb;
    const TailCase cases[] = {
        {"twenty lines keep 9..20", numbered(1, 20, "\n"), joined(9, 20)},
        {"three lines", "a\nb\nc\n", "a\nb\nc"},
        {"CRLF ends", "a\r\nb\r\n", "a\nb"},
        {"last line without LF", "a\nb", "a\nb"},
        {"trailing CR without LF stays", "a\nb\r", "a\nb\r"},
        {"two CRs lose only the last", "a\r\r\nb", "a\r\nb"},
        {"lone LF is one empty line", "\n", ""},
        {"empty lines count", "1\n\n" + numbered(3, 13, "\n"), "\n" + joined(3, 13)},
        {"empty file", "", ""},
        {"invalid UTF-8 is replaced, the rest kept", "ok\n\xff\nok\n", "ok\n\uFFFD\nok"},
        {"overlong encoding is replaced", "\xc0\xaf\n", "\uFFFD\uFFFD"},
        {"Cyrillic is valid", "Ядро\n", "Ядро"},
        {"colour codes are removed",
         "\x1b[31mFATAL\x1b[0m[0000] start service: x\n+0300 2026-03-01 12:00:00 "
         "\x1b[36mINFO\x1b[0m ok\n",
         "FATAL[0000] start service: x\n+0300 2026-03-01 12:00:00 INFO ok"},
        {"a lone escape stays", "a\x1bz\n", "a\x1bz"},
    };
    for (const auto& c : cases) {
        // The same file is rewritten for each case, so each case reads only its own content.
        auto file = sb.root / "log.txt";
        write_file(file, c.content);
        EXPECT_EQ(tail_lines(file).value(), c.expected) << c.name;
    }
    // A missing log gives an empty tail rather than an error; a folder gives an error that names
    // its path.
    EXPECT_EQ(tail_lines(sb.root / "missing.log").value(), "");
    auto folder = tail_lines(sb.root);
    ASSERT_FALSE(folder.ok()) << "a folder is not a log";
    EXPECT_EQ(folder.error(), "Журнал ядра не является обычным файлом: " + sb.root.string());
}

TEST(TailLines, ReadsOnlyTheEndOfABigLog) {
    Sandbox sb;
    auto file = sb.root / "big.log";
    // A cut UTF-8 sequence and a cut line where the read starts must not show.
    std::string text = std::string(TAIL_BYTES, 'x') + "\xd0\xaf" + std::string(100, 'y') + "\n";
    text += numbered(1, 20, "\n");
    write_file(file, text);
    // The lines before the twenty numbered ones are longer than TAIL_BYTES together, so the read
    // starts inside them. Only the last twelve numbered lines must come back.
    EXPECT_EQ(tail_lines(file).value(), joined(9, 20));
    // One line longer than the whole window: its end is what is left.
    write_file(file, std::string(3 * TAIL_BYTES, 'z'));
    // A file of 3 * TAIL_BYTES with no line feed gives back exactly its last TAIL_BYTES
    // characters.
    EXPECT_EQ(tail_lines(file).value(), std::string(TAIL_BYTES, 'z'));
}

// tun_dir must create both the application folder and tun inside it, and a later data_dir call
// must return the same application folder.
TEST(WorkDirs, TunFolderCreatesBothPrivately) {
    Sandbox sb;
    auto tun = tun_dir();
    ASSERT_TRUE(tun.ok()) << tun.error();
    EXPECT_EQ(*tun, sb.tun_dir());
    for (const auto& dir : {sb.app_dir(), sb.tun_dir()}) {
        EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir;
#ifndef _WIN32  // on Windows the folders inherit the user's profile's permissions
        struct stat st;
        ASSERT_EQ(stat(dir.c_str(), &st), 0);
        // Only the permission bits are compared: 0700 is read, write and search for the owner
        // alone.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
#endif
    }
    auto again = data_dir();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, sb.app_dir());
}

TEST(WorkDirs, FailuresCarryTheSystemText) {
    Sandbox sb;
    // A regular file named tun where the folder belongs makes tun_dir fail with the platform's
    // text for a name already in use.
    write_file(sb.app_dir() / "tun", "in the way");
    auto tun = tun_dir();
    ASSERT_FALSE(tun.ok());
    EXPECT_EQ(tun.error(), test::name_taken_text());

#ifndef _WIN32  // work_dirs_win_test.cpp: the same for the roaming profile folder
    write_file(sb.root / "file", "x");
    // XDG_DATA_HOME pointing at a regular file makes data_dir fail with the system message
    // followed by its error code.
    setenv("XDG_DATA_HOME", (sb.root / "file").c_str(), 1);
    auto data = data_dir();
    ASSERT_FALSE(data.ok());
    EXPECT_EQ(data.error(), "Not a directory (os error 20)");
#endif
}

}  // namespace
}  // namespace bolk

// The work folders and the files the program writes there, on Windows: a configuration replaces
// whatever has its name without writing through it, and the log is opened as found.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/work_dirs.h"
#include "platform/config_file.h"
#include "test_support.h"
#include "test_support_win.h"

namespace bolk {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::Sandbox;
using test::write_file;

// Collects the bare names of a folder's entries and sorts them, so a test can compare the whole
// listing with an exact expected list and spot any leftover scratch file.
std::vector<std::wstring> names_in(const fs::path& dir) {
    std::vector<std::wstring> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().wstring());
    std::sort(out.begin(), out.end());
    return out;
}

// Symbolic links need a privilege on Windows, and Wine makes host links that it does not report
// as reparse points: where either holds, the case is left out.
bool make_link(const fs::path& target, const fs::path& link, bool folder) {
    // A link to a folder must carry the directory flag, and a link to a file takes none.
    DWORD flags = folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
    if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) {
        std::printf("no symbolic link here (%s): case skipped\n",
                    test::system_text(::GetLastError()).c_str());
        return false;
    }
    // Creating the link is not enough. The link must also carry the reparse-point attribute,
    // because the refusals checked below depend on the link being seen as one.
    DWORD attrs = ::GetFileAttributesW(link.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
        std::printf("links here are no reparse points: case skipped\n");
        return false;
    }
    return true;
}

// The file is first filled with longer text. A leftover tail after "{}" would then show that the
// file was written in place rather than replaced whole.
TEST(PrivateFilesWin, ConfigurationIsReplacedWholeAndNothingStrayIsLeft) {
    Sandbox sb;
    auto dir = data_dir();
    ASSERT_TRUE(dir.ok()) << dir.error();
    const fs::path file = *dir / "config.json";
    write_file(file, "an older, longer configuration");
    ASSERT_TRUE(write_private_file(file, "{}").ok());
    EXPECT_EQ(read_file(file), "{}");
    EXPECT_EQ(names_in(*dir), std::vector<std::wstring>{L"config.json"});

    fs::remove(file);
    fs::create_directory(file);  // in the way: the move fails and the scratch file goes
    auto r = write_private_file(file, "{}");
    ASSERT_FALSE(r.ok());
    // After the failed write, the folder still holds one entry, the directory named config.json,
    // so no scratch file survives the failure.
    EXPECT_EQ(names_in(*dir), std::vector<std::wstring>{L"config.json"});
}

TEST(PrivateFilesWin, ALinkIsReplacedNotWrittenThrough) {
    Sandbox sb;
    auto dir = data_dir();
    ASSERT_TRUE(dir.ok()) << dir.error();
    const fs::path victim = sb.root / "victim.txt";
    write_file(victim, "precious");
    // On a machine that cannot make a link the code would see, the test returns early and passes.
    if (!make_link(victim, *dir / "config.json", false)) return;
    ASSERT_TRUE(write_private_file(*dir / "config.json", "{}").ok());
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(*dir / "config.json")));
    EXPECT_EQ(read_file(*dir / "config.json"), "{}");

    // This is asserted rather than skipped, because the first link was made on this same machine,
    // so a second one must succeed too.
    ASSERT_TRUE(make_link(victim, *dir / "sing-box.log", false));
    auto fd = open_private_file(*dir / "sing-box.log");
    ASSERT_FALSE(fd.ok());
    // The whole refusal message is compared, including the full path of the link it names.
    EXPECT_EQ(fd.error(),
              "Файл " + (*dir / "sing-box.log").string() + " отклонён: это символическая ссылка.");
    EXPECT_EQ(read_file(victim), "precious");
}

TEST(PrivateFilesWin, AFolderLinkIsRefusedByName) {
    Sandbox sb;
    auto dir = data_dir();
    ASSERT_TRUE(dir.ok()) << dir.error();
    fs::create_directories(sb.root / "elsewhere");
    if (!make_link(sb.root / "elsewhere", *dir / "tun", true)) return;
    // The name tun inside the data folder is now a link to another folder. Asking for it must fail
    // by name, and nothing may be created in the target.
    auto tun = tun_dir();
    ASSERT_FALSE(tun.ok());
    EXPECT_EQ(tun.error(),
              "Папка " + (*dir / "tun").string() + " отклонена: это символическая ссылка.");
    EXPECT_TRUE(fs::is_empty(sb.root / "elsewhere"));
}

TEST(PrivateFilesWin, TheLogIsEmptiedSharedAndNotInherited) {
    Sandbox sb;
    auto dir = data_dir();
    ASSERT_TRUE(dir.ok()) << dir.error();
    const fs::path log = *dir / "sing-box.log";
    write_file(log, "old run");
    auto fd = open_private_file(log);
    ASSERT_TRUE(fd.ok()) << fd.error();
    // The result is cast to a native handle. Its inherit flag must be clear, so processes started
    // later do not receive it.
    HANDLE h = static_cast<HANDLE>(*fd);
    DWORD flags = 0;
    ASSERT_TRUE(::GetHandleInformation(h, &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
    DWORD n = 0;
    ASSERT_TRUE(::WriteFile(h, "new", 3, &n, nullptr));
    // The file held "old run", seven bytes. Reading back exactly "new" shows the log was emptied
    // on open, and reading it while the handle is open shows reading is shared.
    EXPECT_EQ(read_file(log), "new") << "emptied first, readable meanwhile";
    // Deleting the file while the handle is still open succeeds only if the handle allows deletion
    // by others.
    EXPECT_TRUE(::DeleteFileW(log.c_str())) << test::system_text(::GetLastError());
    ::CloseHandle(h);
}

}  // namespace
}  // namespace bolk

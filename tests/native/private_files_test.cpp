// ctest-platform: linux
// ctest-resource-lock: ports
// The work folders and the files the program writes in them belong to the user alone: nothing
// planted there (a symbolic link, a FIFO, another user's file or folder) is written through,
// and what is open to others is narrowed. Cases with another user's files need root (chown).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "core/work_dirs.h"
#include "platform/config_file.h"
#include "test_support.h"

namespace bolk {
namespace {

namespace fs = std::filesystem;
using test::call;
using test::read_file;
using test::Sandbox;
using test::write_file;

constexpr uid_t kOtherUser = 65534;

unsigned mode_of(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool is_link(const fs::path& p) {
    return fs::is_symlink(fs::symlink_status(p));
}

void give_away(const fs::path& p) {
    ASSERT_EQ(::lchown(p.c_str(), kOtherUser, kOtherUser), 0) << p;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string link_text(const fs::path& p) {
    return "Папка " + p.string() + " отклонена: это символическая ссылка.";
}
std::string foreign_folder(const fs::path& p) {
    return "Папка " + p.string() + " отклонена: она принадлежит другому пользователю (uid 65534).";
}
std::string foreign_file(const fs::path& p) {
    return "Файл " + p.string() + " отклонён: он принадлежит другому пользователю (uid 65534).";
}

TEST(PrivateFolders, AreRealFoldersOfTheUserMadePrivate) {
    struct Case {
        const char* name;
        bool needs_root;
        std::function<void(Sandbox&)> plant;
        std::function<std::string(Sandbox&)> error;  // "" when the folders are fine
    } cases[] = {
        {"an open data folder and TUN folder are narrowed", false,
         [](Sandbox& sb) {
             fs::create_directories(sb.tun_dir());
             fs::permissions(sb.app_dir(), fs::perms(0755));
             fs::permissions(sb.tun_dir(), fs::perms(0777));
         },
         [](Sandbox&) { return std::string(); }},
        {"data folder as a link to another folder", false,
         [](Sandbox& sb) {
             fs::create_directories(sb.root / "elsewhere");
             fs::permissions(sb.root / "elsewhere", fs::perms(0755));
             fs::create_directories(sb.data);
             fs::create_directory_symlink(sb.root / "elsewhere", sb.app_dir());
         },
         [](Sandbox& sb) { return link_text(sb.app_dir()); }},
        {"data folder as a dangling link", false,
         [](Sandbox& sb) {
             fs::create_directories(sb.data);
             fs::create_directory_symlink(sb.root / "elsewhere", sb.app_dir());
         },
         [](Sandbox& sb) { return link_text(sb.app_dir()); }},
        {"TUN folder as a link", false,
         [](Sandbox& sb) {
             fs::create_directories(sb.root / "elsewhere");
             fs::permissions(sb.root / "elsewhere", fs::perms(0755));
             fs::create_directories(sb.app_dir());
             fs::create_directory_symlink(sb.root / "elsewhere", sb.tun_dir());
         },
         [](Sandbox& sb) { return link_text(sb.tun_dir()); }},
        {"data folder of another user", true,
         [](Sandbox& sb) {
             fs::create_directories(sb.app_dir());
             fs::permissions(sb.app_dir(), fs::perms(0755));
             give_away(sb.app_dir());
         },
         [](Sandbox& sb) { return foreign_folder(sb.app_dir()); }},
        {"TUN folder of another user", true,
         [](Sandbox& sb) {
             fs::create_directories(sb.tun_dir());
             fs::permissions(sb.tun_dir(), fs::perms(0755));
             give_away(sb.tun_dir());
         },
         [](Sandbox& sb) { return foreign_folder(sb.tun_dir()); }},
    };
    for (const auto& c : cases) {
        if (c.needs_root && ::geteuid() != 0) {
            std::printf("skipped without root: %s\n", c.name);
            continue;
        }
        Sandbox sb;
        c.plant(sb);
        const std::string expected = c.error(sb);
        const fs::path elsewhere = sb.root / "elsewhere";
        const bool had_elsewhere = fs::exists(elsewhere);
        auto tun = tun_dir();
        if (expected.empty()) {
            ASSERT_TRUE(tun.ok()) << c.name << ": " << tun.error();
            EXPECT_EQ(mode_of(sb.app_dir()), 0700u) << c.name;
            EXPECT_EQ(mode_of(sb.tun_dir()), 0700u) << c.name;
            continue;
        }
        ASSERT_FALSE(tun.ok()) << c.name;
        EXPECT_EQ(tun.error(), expected) << c.name;
        // Nothing was made or narrowed through the link, and another user's folder kept its mode.
        EXPECT_EQ(fs::exists(elsewhere), had_elsewhere) << c.name;
        if (had_elsewhere) {
            EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{}) << c.name;
            EXPECT_EQ(mode_of(elsewhere), 0755u) << c.name;
        }
        if (c.needs_root) {
            EXPECT_EQ(mode_of(c.name[0] == 'T' ? sb.tun_dir() : sb.app_dir()), 0755u) << c.name;
        }
    }
}

TEST(PrivateFiles, ConfigurationReplacesWhateverHasItsName) {
    struct Case {
        const char* name;
        bool needs_root;
        std::function<void(const fs::path& file, const fs::path& victim)> plant;
        bool written;
    } cases[] = {
        {"nothing there", false, [](const fs::path&, const fs::path&) {}, true},
        {"a file open to all", false,
         [](const fs::path& file, const fs::path&) {
             write_file(file, "an older, longer configuration");
             fs::permissions(file, fs::perms(0666));
         },
         true},
        {"a link to another file", false,
         [](const fs::path& file, const fs::path& victim) { fs::create_symlink(victim, file); },
         true},
        {"a link to a missing file", false,
         [](const fs::path& file, const fs::path& victim) {
             fs::create_symlink(victim.parent_path() / "new", file);
         },
         true},
        {"another user's file", true,
         [](const fs::path& file, const fs::path&) {
             write_file(file, "theirs");
             give_away(file);
         },
         false},
        {"another user's link", true,
         [](const fs::path& file, const fs::path& victim) {
             fs::create_symlink(victim, file);
             give_away(file);
         },
         false},
    };
    for (const auto& c : cases) {
        if (c.needs_root && ::geteuid() != 0) {
            std::printf("skipped without root: %s\n", c.name);
            continue;
        }
        Sandbox sb;
        auto dir = data_dir();
        ASSERT_TRUE(dir.ok()) << dir.error();
        const fs::path file = *dir / "config.json", victim = sb.root / "victim" / "file";
        write_file(victim, "precious");
        fs::permissions(victim, fs::perms(0644));
        c.plant(file, victim);
        const auto before = names_in(*dir);

        auto r = write_private_file(file, "{\"secret\":1}");
        EXPECT_EQ(read_file(victim), "precious") << c.name;
        EXPECT_EQ(mode_of(victim), 0644u) << c.name;
        EXPECT_FALSE(fs::exists(sb.root / "victim" / "new")) << c.name;
        if (c.written) {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
            EXPECT_FALSE(is_link(file)) << c.name;
            EXPECT_EQ(read_file(file), "{\"secret\":1}") << c.name;
            EXPECT_EQ(mode_of(file), 0600u) << c.name;
            EXPECT_EQ(names_in(*dir), std::vector<std::string>{"config.json"}) << c.name;
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error(), foreign_file(file)) << c.name;
            EXPECT_EQ(names_in(*dir), before) << c.name << ": no file of ours is left behind";
        }
    }
}

TEST(PrivateFiles, AFailedReplacementLeavesNoStrayFile) {
    Sandbox sb;
    auto dir = data_dir();
    ASSERT_TRUE(dir.ok());
    fs::create_directory(*dir / "config.json");
    auto r = write_private_file(*dir / "config.json", "{}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Is a directory (os error 21)");
    EXPECT_EQ(names_in(*dir), std::vector<std::string>{"config.json"});
}

TEST(PrivateFiles, OpenedForWritingOnlyWhenPlainAndOurs) {
    struct Case {
        const char* name;
        bool needs_root;
        std::function<void(const fs::path& file, const fs::path& victim)> plant;
        const char* refusal;  // after "Файл <path> отклонён: ", or nullptr when opened
    } cases[] = {
        {"nothing there", false, [](const fs::path&, const fs::path&) {}, nullptr},
        {"a log open to all from an older run", false,
         [](const fs::path& file, const fs::path&) {
             write_file(file, "old run with the secret");
             fs::permissions(file, fs::perms(0666));
         },
         nullptr},
        {"a link to another file", false,
         [](const fs::path& file, const fs::path& victim) { fs::create_symlink(victim, file); },
         "это символическая ссылка."},
        {"a FIFO nobody reads", false,
         [](const fs::path& file, const fs::path&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
         "это не обычный файл."},
        {"another user's log", true,
         [](const fs::path& file, const fs::path&) {
             write_file(file, "theirs");
             fs::permissions(file, fs::perms(0666));
             give_away(file);
         },
         "он принадлежит другому пользователю (uid 65534)."},
    };
    for (const auto& c : cases) {
        if (c.needs_root && ::geteuid() != 0) {
            std::printf("skipped without root: %s\n", c.name);
            continue;
        }
        Sandbox sb;
        auto dir = data_dir();
        ASSERT_TRUE(dir.ok()) << dir.error();
        const fs::path file = *dir / "sing-box.log", victim = sb.root / "victim";
        write_file(victim, "precious");
        c.plant(file, victim);
        const std::string before =
            is_link(file) || !fs::is_regular_file(file) ? "" : read_file(file);

        // A FIFO is refused at once instead of the open waiting for a reader.
        auto fd = open_private_file(file);
        EXPECT_EQ(read_file(victim), "precious") << c.name;
        if (c.refusal) {
            ASSERT_FALSE(fd.ok()) << c.name;
            EXPECT_EQ(fd.error(), "Файл " + file.string() + " отклонён: " + c.refusal) << c.name;
            if (!before.empty()) {
                EXPECT_EQ(read_file(file), before) << c.name << ": not emptied";
            }
            continue;
        }
        ASSERT_TRUE(fd.ok()) << c.name << ": " << fd.error();
        EXPECT_EQ(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << c.name;
        EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0) << c.name;
        EXPECT_EQ(::write(*fd, "new", 3), 3);
        ::close(*fd);
        EXPECT_EQ(read_file(file), "new") << c.name << ": emptied first";
        EXPECT_EQ(mode_of(file), 0600u) << c.name;
    }
}

// Through the command: a planted data folder link stops connect before anything is written or
// started, and a planted configuration link is replaced, not written through.
TEST(PrivateFiles, ConnectNeitherFollowsNorStartsThroughPlantedLinks) {
    {
        Sandbox sb;
        fs::create_directories(sb.root / "elsewhere");
        fs::create_directories(sb.data);
        fs::create_directory_symlink(sb.root / "elsewhere", sb.app_dir());
        Reply r = call("connect", Json{{"config", test::core_config(false)}, {"tun", false}});
        EXPECT_EQ(r.error, link_text(sb.app_dir()));
        EXPECT_EQ(test::count_children_named("sing-box"), 0);
        EXPECT_EQ(names_in(sb.root / "elsewhere"), std::vector<std::string>{});
    }
    {
        Sandbox sb;
        const fs::path victim = sb.root / "victim";
        write_file(victim, "precious");
        fs::permissions(victim, fs::perms(0644));
        fs::create_directories(sb.app_dir());
        fs::create_symlink(victim, sb.app_dir() / "config.json");
        Reply r = call("connect", Json{{"config", test::core_config(false)}, {"tun", false}});
        EXPECT_TRUE(r.ok) << r.error;
        call("disconnect");
        EXPECT_EQ(read_file(victim), "precious");
        EXPECT_EQ(mode_of(victim), 0644u);
        EXPECT_FALSE(is_link(sb.app_dir() / "config.json"));
        EXPECT_EQ(mode_of(sb.app_dir() / "config.json"), 0600u);
    }
    EXPECT_EQ(test::count_children_named("sing-box"), 0);
}

}  // namespace
}  // namespace bolk

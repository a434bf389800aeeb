// The work folders under the user's roaming application data folder, as the known-folder lookup
// gives it.
#include <gtest/gtest.h>

#include <regex>

#include "core/work_dirs.h"
#include "test_support.h"
#include "test_support_win.h"

namespace bolk {
namespace {

using test::Sandbox;

TEST(WorkDirsWin, FollowTheRoamingFolderWhereverItIs) {
    Sandbox sb;
    // Blanks and Cyrillic letters, as in many a user's profile path.
    const auto roaming = sb.root / L"Данные пользователя";
    std::filesystem::create_directories(roaming);
    test::set_app_data(roaming);
    auto tun = tun_dir();
    ASSERT_TRUE(tun.ok()) << tun.error();
    EXPECT_EQ(*tun, roaming / "app.bolk.desk" / "tun");
    EXPECT_TRUE(std::filesystem::is_directory(*tun));
}

TEST(WorkDirsWin, ARoamingFolderThatIsAFileFailsWithTheSystemsText) {
    Sandbox sb;
    test::write_file(sb.root / "file", "x");
    test::set_app_data(sb.root / "file");
    auto data = data_dir();
    ASSERT_FALSE(data.ok());
    EXPECT_TRUE(std::regex_search(data.error(), std::regex(R"(^\S.* \(os error \d+\)$)")))
        << data.error();
    EXPECT_TRUE(std::filesystem::is_regular_file(sb.root / "file"));
}

}  // namespace
}  // namespace bolk

// How the core is started on Windows: which handles reach it, where its two output streams go,
// and arguments that need quoting.
#include <gtest/gtest.h>

#include "test_support.h"
#include "test_support_win.h"

namespace bolk {
namespace {

using test::call;
using test::core_config;
using test::read_file;
using test::Sandbox;

// A proxy-mode configuration without the control API: nothing here needs the core's fixed port.
Json connect_args() {
    Json config = Json::parse(core_config(false));
    config.erase("experimental");
    return Json{{"config", config.dump()}, {"tun", false}};
}

class CoreProcessWin : public ::testing::Test {
  protected:
    void TearDown() override {
        call("disconnect");
        EXPECT_EQ(test::count_children_named("sing-box"), 0) << "a core was left running";
    }
    Sandbox sb;
};

TEST_F(CoreProcessWin, OnlyTheLogReachesTheCore) {
    // An inheritable handle of the program that holds a file without any sharing: had the core
    // inherited it, the file would stay locked after the program closed its own handle.
    const auto held = sb.root / "held.txt";
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE h = CreateFileW(held.c_str(), GENERIC_WRITE, 0, &sa, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    Reply r = call("connect", connect_args());
    CloseHandle(h);
    ASSERT_TRUE(r.ok) << r.error;
    HANDLE again = CreateFileW(held.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(again, INVALID_HANDLE_VALUE) << test::system_text(GetLastError());
    if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
}

TEST_F(CoreProcessWin, BothStreamsShareTheLogAndItCanBeReadAndRemovedMeanwhile) {
    SetEnvironmentVariableW(L"BOLK_STANDIN_STDOUT", L"said on standard output");
    Reply r = call("connect", connect_args());
    SetEnvironmentVariableW(L"BOLK_STANDIN_STDOUT", nullptr);
    ASSERT_TRUE(r.ok) << r.error;
    // Written first on one stream, then on the other: with two positions the second line would
    // have overwritten the first.
    const std::string log = read_file(sb.app_dir() / "sing-box.log");
    auto out = log.find("said on standard output\n");
    auto err = log.find("sing-box started");
    ASSERT_NE(out, std::string::npos) << log;
    ASSERT_NE(err, std::string::npos) << log;
    EXPECT_LT(out, err);
    Reply tails = call("core_log");
    ASSERT_TRUE(tails.ok) << tails.error;
    EXPECT_NE(tails.value.get<std::string>().find("sing-box started"), std::string::npos);
    EXPECT_TRUE(DeleteFileW((sb.app_dir() / "sing-box.log").c_str()))
        << test::system_text(GetLastError());
}

TEST_F(CoreProcessWin, PathsWithBlanksAndCyrillicReachTheCoreWhole) {
    const auto roaming = sb.root / L"Мои данные";
    std::filesystem::create_directories(roaming);
    test::set_app_data(roaming);
    Reply r = call("connect", connect_args());
    ASSERT_TRUE(r.ok) << r.error;  // the core read its configuration at the path it was given
    EXPECT_EQ(call("status").value, (Json{{"running", true}, {"tun", false}}));
    EXPECT_TRUE(std::filesystem::exists(roaming / "app.bolk.desk" / "config.json"));
}

}  // namespace
}  // namespace bolk

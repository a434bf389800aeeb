#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "base/json.h"
#include "commands/call.h"

#ifdef _WIN32
// The tests set the stand-in core's controls with the POSIX calls; these change both the C
// runtime's copy of the environment and the one that a started core inherits.
int setenv(const char* name, const char* value, int overwrite);
int unsetenv(const char* name);
#endif

namespace bolk::test {

namespace fs = std::filesystem;

// A private world for one test: its own data folder, its own config folder with GSettings on the
// keyfile backend (so the system-proxy clean-up runs against the real gsettings), and no
// stand-in core controls left over from the environment. On Windows the user's roaming
// application data folder points into it and the Internet Settings proxy starts switched off.
class Sandbox {
  public:
    Sandbox();
    ~Sandbox();
    fs::path root, data, config;
    fs::path app_dir() const;  // the proxy-mode work folder
    fs::path tun_dir() const;
};

// Calls a command through the real dispatcher and waits for its answer.
Reply call(const std::string& cmd, Json args = Json::object(),
           std::chrono::seconds limit = std::chrono::seconds(60));
std::future<Reply> call_async(const std::string& cmd, Json args = Json::object());

// A configuration the stand-in core accepts; proxy mode asks the core to set the system proxy.
std::string core_config(bool tun);

// The user's system proxy is switched on (GNOME: mode 'manual'; Windows: ProxyEnable 1).
bool system_proxy_on();
// Sets the system proxy the way the core does, pointing at `host`:`port`, and switches it on.
void set_core_proxy(int port, const std::string& host = "127.0.0.1");
// The system's text when a folder cannot be made because a file has its name.
std::string name_taken_text();

std::string gsettings_get(const std::string& schema, const std::string& key);
void gsettings_set(const std::string& schema, const std::string& key, const std::string& value);
// Sets the GNOME proxy the way the core does for 127.0.0.1:`port`.
void set_gnome_proxy(int port, const std::string& host = "127.0.0.1");

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, const std::string& text);

// Processes whose command line names `needle` and whose parent is this process (the cores a test
// started), also zombies.
int count_children_named(const std::string& needle);
bool pid_alive(long pid);
// Kills a process of this test and reaps it.
void kill_and_reap(long pid);

// Runs build/tests/bolk-invoke (or the copy `program`) with `input` on its standard input;
// returns its output lines and sets `exit_code`.
std::vector<Json> run_invoke(const std::string& input, int* exit_code,
                             const fs::path& program = {});
// A program's file name on this platform ("bolk-invoke" here, "bolk-invoke.exe" on Windows).
std::string exe_name(const std::string& base);

}  // namespace bolk::test

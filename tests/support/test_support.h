#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "app/call.h"
#include "core/json.h"

namespace bolk::test {

namespace fs = std::filesystem;

// A private world for one test: its own data folder, its own config folder with GSettings on the
// keyfile backend (so the system-proxy clean-up runs against the real gsettings), and no
// stand-in core controls left over from the environment.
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

// Runs build/tests/bolk-invoke with `input` on its standard input; returns its output lines
// and sets `exit_code`.
std::vector<Json> run_invoke(const std::string& input, int* exit_code);

}  // namespace bolk::test

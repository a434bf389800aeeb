/*
 * Records the name of each variable this program sets itself, so that launch contexts can unset
 * those names for the programs it starts. A name the user set already is neither changed nor
 * recorded.
 */
#include "shell/gtk/program_env.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace bolk::shell {
namespace {

std::vector<std::string>& own_names() {
    static std::vector<std::string> names;
    return names;
}

}  // namespace

void set_own_env(const char* name, const char* value) {
    if (std::getenv(name)) return;
    setenv(name, value, 0);
    own_names().emplace_back(name);
}

void drop_own_env(GAppLaunchContext* ctx) {
    for (const std::string& name : own_names()) g_app_launch_context_unsetenv(ctx, name.c_str());
}

}  // namespace bolk::shell

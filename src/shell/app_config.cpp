#include "shell/app_config.h"

#include "base/identity.h"
#include "shell/csp.h"

namespace bolk::shell {
namespace {

// The icon at the desktop's usual size; a larger one when that size is missing.
std::string pick_icon(const EmbeddedFiles& icons) {
    for (const char* name : {"/32x32.png", "/64x64.png", "/128x128.png"})
        if (const EmbeddedFile* f = icons.find(name)) return std::string(f->bytes());
    for (const EmbeddedFile& f : icons.files) return std::string(f.bytes());
    return {};
}

}  // namespace

AppConfig build_app_config(const EmbeddedFiles& files) {
    AppConfig c;
    c.identifier = APP_IDENTIFIER;
    c.csp = configured_policy();
    c.files = &files;
    c.access = build_access_list();
    c.icon_png = pick_icon(embedded_icons());
    return c;
}

}  // namespace bolk::shell

#pragma once

#include "shell/app_config.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace bolk::shell {

// Registers the program's own scheme on `context`, answered from the embedded files.
void register_page_scheme(WebKitWebContext* context, const AppConfig* config);

}  // namespace bolk::shell

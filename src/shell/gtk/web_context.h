#pragma once

#include <filesystem>
#include <string>

#include "shell/gtk/app.h"

namespace bolk::shell {

// Leaves the page's memory to the page process's own check (see create_web_context): set before
// anything of WebKit exists. A value the user set stands.
void choose_memory_watch();

// The webview's context: website data (the page's local storage) kept under `data_dir`, caches
// under `cache_dir`, the program's own scheme serving the embedded files, and, for tests only,
// automation. Fills app.context. Returns false with the reason when it cannot be made.
bool create_web_context(ShellApp& app, const std::filesystem::path& data_dir,
                        const std::filesystem::path& cache_dir, std::string* error);

}  // namespace bolk::shell

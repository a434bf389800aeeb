#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace bolk::shell {

// One file compiled into the executable, keyed by its path under the page's root ("/app.js").
struct EmbeddedFile {
    const char* path;
    const char* data;
    std::size_t size;

    std::string_view bytes() const { return {data, size}; }
};

// A table made at build time by bolk-embed.
struct EmbeddedFiles {
    std::span<const EmbeddedFile> files;
    // Policy sources "'sha256-…'" of every script file, for "script-src".
    std::span<const char* const> script_hashes;

    const EmbeddedFile* find(std::string_view path) const {
        for (const EmbeddedFile& f : files)
            if (path == f.path) return &f;
        return nullptr;
    }
};

// The page's files (everything under ui/).
const EmbeddedFiles& embedded_ui();
// The script injected into the page before its own scripts ("/bridge.js").
const EmbeddedFiles& embedded_bridge();
// The program's PNG icons (everything under icons/, possibly nothing).
const EmbeddedFiles& embedded_icons();

}  // namespace bolk::shell

/*
 * Builds the page's content security policy: the fixed configured text, and for each response a
 * copy with a style nonce and the script hashes added. served_policy splits the policy on ";",
 * trims the pieces, extends an existing style-src and script-src or adds them, then joins the
 * pieces with "; ". fresh_nonce Base64-encodes 16 bytes from getrandom, and with_style_nonce
 * writes a nonce into the HTML's placeholder, so a response's HTML and its policy must be given
 * the same nonce.
 */
#include "shell/csp.h"

#include <glib.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace bolk::shell {
namespace {

std::vector<std::string> split_directives(const std::string& policy) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The "<=" also takes the text after the last ";". Empty or all-space pieces are dropped, so
    // "a ; b;" yields "a" and "b".
    while (start <= policy.size()) {
        std::size_t end = policy.find(';', start);
        if (end == std::string::npos) end = policy.size();
        std::string d = policy.substr(start, end - start);
        const auto first = d.find_first_not_of(' ');
        const auto last = d.find_last_not_of(' ');
        // Only spaces are trimmed; other whitespace stays in the directive.
        if (first != std::string::npos) out.push_back(d.substr(first, last - first + 1));
        start = end + 1;
    }
    return out;
}

bool is_directive(const std::string& d, const char* name) {
    const std::size_t n = std::strlen(name);
    // The name must be followed by a space or the end of the text, so "script-src-elem" does not
    // count as "script-src".
    return d.compare(0, n, name) == 0 && (d.size() == n || d[n] == ' ');
}

}  // namespace

std::string configured_policy() {
    // "connect-src" names only the IPC scheme: the page's calls travel over the webview's
    // message channel, and the page itself never talks to the network, not even to its own
    // origin. The page has no frames, plugins, base element or forms that post, so each of those
    // is refused outright rather than left to the "default-src" fallback.
    return "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
           "script-src 'self'; connect-src ipc:; frame-src 'none'; child-src 'none'; "
           "object-src 'none'; base-uri 'none'; form-action 'none'";
}

std::string served_policy(const std::string& policy, const std::string& nonce,
                          std::span<const char* const> script_hashes) {
    std::vector<std::string> directives = split_directives(policy);
    bool have_style = false, have_script = false;
    for (std::string& d : directives) {
        if (is_directive(d, "style-src")) {
            // "style-src 'self' 'unsafe-inline'" becomes "style-src 'self' 'unsafe-inline'
            // 'nonce-<nonce>'".
            d += " 'nonce-" + nonce + "'";
            have_style = true;
        } else if (is_directive(d, "script-src")) {
            for (const char* h : script_hashes) d += std::string(" ") + h;
            have_script = true;
        }
    }
    // Without a style-src, one is appended that holds only the nonce.
    if (!have_style) directives.push_back("style-src 'nonce-" + nonce + "'");
    // A script-src is added only when there are hashes to put in it.
    if (!have_script && !script_hashes.empty()) {
        std::string d = "script-src";
        for (const char* h : script_hashes) d += std::string(" ") + h;
        directives.push_back(d);
    }
    std::string out;
    for (const std::string& d : directives) {
        if (!out.empty()) out += "; ";
        out += d;
    }
    return out;
}

std::string fresh_nonce() {
    unsigned char bytes[16];
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked for, so it loops until all 16 are filled.
    // Interrupted calls are retried and any other error throws.
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    // 16 bytes encode to 24 Base64 characters, the last two being "=" padding; glib's buffer must
    // be released with g_free.
    gchar* b64 = g_base64_encode(bytes, sizeof bytes);
    std::string nonce(b64);
    g_free(b64);
    return nonce;
}

std::string with_style_nonce(std::string html, const std::string& nonce) {
    const std::string placeholder = STYLE_NONCE_PLACEHOLDER;
    for (std::size_t pos = html.find(placeholder); pos != std::string::npos;
         pos = html.find(placeholder, pos + nonce.size())) {
        html.replace(pos, placeholder.size(), nonce);
    }
    return html;
}

}  // namespace bolk::shell

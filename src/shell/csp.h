#pragma once

#include <span>
#include <string>

namespace bolk::shell {

// The page's one style element carries this; every served HTML response gets a fresh nonce in
// its place, and the nonce is added to "style-src".
inline constexpr const char* STYLE_NONCE_PLACEHOLDER = "__BOLK_STYLE_NONCE__";

// The policy as the program is built with it, before the per-response additions.
std::string configured_policy();

// `policy` with `nonce` added to "style-src" and the script hashes to "script-src".
std::string served_policy(const std::string& policy, const std::string& nonce,
                          std::span<const char* const> script_hashes);

// A nonce nobody can predict: 128 random bits from the kernel, Base64.
std::string fresh_nonce();

// Every occurrence of the placeholder in `html` replaced by `nonce`.
std::string with_style_nonce(std::string html, const std::string& nonce);

}  // namespace bolk::shell

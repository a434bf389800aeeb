#pragma once

// The configuration document as the stand-in understands it: the decoded JSON plus the few
// values the running core needs, with the core's defaults filled in.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text.h"

namespace standin {

struct InboundConfig {
    std::string type;
    std::string tag;
    std::string listen;  // numeric address; the core's default when absent
    int listen_port = 0;
    bool set_system_proxy = false;
    std::string interface_name;
};

struct OutboundConfig {
    std::string type;
    std::string tag;
    std::vector<std::string> members;  // selector and urltest
    std::string default_member;        // selector
    std::string detour;
    bool udp = true;
    Json options;
};

struct RuleSetConfig {
    std::string tag;
    std::string type;
    std::string url;
};

struct Config {
    Json document;
    std::string log_level = "info";
    bool log_timestamp = false;
    bool log_disabled = false;
    std::string log_output;
    std::vector<InboundConfig> inbounds;
    std::vector<OutboundConfig> outbounds;
    std::string route_final;
    std::vector<RuleSetConfig> rule_sets;
    bool clash_api = false;
    std::string external_controller;
    std::string secret;
    bool cache_file = false;
    std::string cache_path = "cache.db";
};

// Decoding, as the core does before anything is built: syntax, unknown fields, value types,
// enumerations, duplicate tags. On failure returns the text that follows
// "decode config at <path>: ".
std::optional<std::string> decode_config(std::string_view content, Config& out);

// A fault that makes the core's runtime abort (exit code 2) instead of reporting an error.
struct GoPanic {
    std::string message;  // "runtime error: index out of range [8] with length 8"
};

// The checks the core makes while it builds its parts from the options (outbound protocols,
// TLS, groups). On failure returns the text that follows "create service: " (the `check`
// command prints it without that prefix). Throws GoPanic where the core crashes.
std::optional<std::string> create_check(const Config& config);

}  // namespace standin

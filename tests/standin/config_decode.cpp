// Decoding of the configuration document: the option types of the core as data (field name and
// value kind), checked field by field in document order, with the core's error wording and
// the path of the offending value ("outbounds[2].tls.foo: json: unknown field \"foo\"").
//
// The parts bolk writes (log, dns servers, the mixed and tun inbounds, every outbound type of
// the share links, groups, route, experimental) are checked strictly; rule contents and
// protocols bolk never writes are accepted as they are.

#include <cctype>
#include <cstdint>
#include <map>
#include <set>

#include "config.h"
#include "json_syntax.h"

namespace standin {

namespace {

// The kinds a schema field can have; check_value switches on them to pick the check and the Go
// type named in error texts.
enum class K {
    Str,
    Bool,
    Int,
    U16,
    U32,
    Dur,
    StrList,    // one text or a list of texts
    StrArr,     // a list of texts
    Obj,        // an object of the schema named by `ref`
    ObjArr,     // a list of such objects
    Any,        // not checked
    Headers,    // name -> text or list of texts
    Addr,       // an IP address
    Prefixes,   // one or a list of IP prefixes
    Strategy,   // a domain strategy
    Network,    // "tcp", "udp" or a list of them
    Transport,  // a transport object, chosen by its "type"
    Inbounds,   // the list of inbounds, each chosen by its "type"
    Outbounds,  // the list of outbounds, each chosen by its "type"
    RuleSets,   // the list of rule sets, each chosen by its "type"
};

// One known field: its JSON name, its kind and, for Obj and ObjArr, the schemas() key that
// describes its contents.
struct Field {
    std::string_view name;
    K kind;
    std::string_view ref = {};
};

// A decodable object: the Go type named in "cannot unmarshal ... into Go value of type" errors,
// and its known fields.
struct Schema {
    std::string_view go_type;
    std::vector<Field> fields;
};

// Concatenates field groups, so outbound schemas can share the dialer, server, network, tls, mux
// and transport lists.
std::vector<Field> join(std::initializer_list<std::vector<Field>> parts) {
    std::vector<Field> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Built once, on the first call, by a static initialiser. Nested objects are keyed by a plain name
// ("tls"), and objects chosen by their type by "<kind>/<type>" ("outbound/vless"). check_object
// and ObjArr use at(), so each Obj or ObjArr ref must be a key here.
const std::map<std::string_view, Schema>& schemas() {
    static const std::map<std::string_view, Schema> table = [] {
        // Dial options shared by the outbounds that connect out themselves.
        const std::vector<Field> dialer = {
            {"detour", K::Str},
            {"bind_interface", K::Str},
            {"inet4_bind_address", K::Addr},
            {"inet6_bind_address", K::Addr},
            {"protect_path", K::Str},
            {"routing_mark", K::Any},
            {"reuse_addr", K::Bool},
            {"connect_timeout", K::Dur},
            {"tcp_fast_open", K::Bool},
            {"tcp_multi_path", K::Bool},
            {"udp_fragment", K::Bool},
            {"domain_strategy", K::Strategy},
            {"fallback_delay", K::Dur},
            {"network_strategy", K::Str},
            {"network_type", K::StrList},
            {"fallback_network_type", K::StrList},
        };
        // The remote address shared by the proxy protocols.
        const std::vector<Field> server = {{"server", K::Str}, {"server_port", K::U16}};
        // Listen options of the mixed inbound.
        const std::vector<Field> listen = {
            {"listen", K::Addr},
            {"listen_port", K::U16},
            {"tcp_fast_open", K::Bool},
            {"tcp_multi_path", K::Bool},
            {"udp_fragment", K::Bool},
            {"udp_timeout", K::Any},
            {"detour", K::Str},
            {"sniff", K::Bool},
            {"sniff_override_destination", K::Bool},
            {"sniff_timeout", K::Dur},
            {"domain_strategy", K::Strategy},
            {"udp_disable_domain_unmapping", K::Bool},
            {"proxy_protocol", K::Bool},
            {"proxy_protocol_accept_no_header", K::Bool},
        };
        // The tls, multiplex, transport and network groups hold one field each, kept as lists so
        // that join can place them.
        const std::vector<Field> tls = {{"tls", K::Obj, "tls"}};
        const std::vector<Field> mux = {{"multiplex", K::Obj, "multiplex"}};
        const std::vector<Field> transport = {{"transport", K::Transport}};
        const std::vector<Field> network = {{"network", K::Network}};

        // The keys view string literals, so they stay valid for the program's lifetime.
        std::map<std::string_view, Schema> t;
        // The root schema. decode_config checks it with an empty path, so top-level errors read
        // "log.level: ..." with no leading dot.
        t["options"] = {"option._Options",
                        {{"$schema", K::Str},
                         {"log", K::Obj, "log"},
                         {"dns", K::Obj, "dns"},
                         {"ntp", K::Any},
                         {"endpoints", K::Any},
                         {"inbounds", K::Inbounds},
                         {"outbounds", K::Outbounds},
                         {"route", K::Obj, "route"},
                         {"experimental", K::Obj, "experimental"}}};
        t["log"] = {
            "option.LogOptions",
            {{"disabled", K::Bool}, {"level", K::Str}, {"output", K::Str}, {"timestamp", K::Bool}}};
        t["dns"] = {"option.DNSOptions",
                    {{"servers", K::ObjArr, "dns_server"},
                     {"rules", K::Any},
                     {"final", K::Str},
                     {"reverse_mapping", K::Bool},
                     {"fakeip", K::Any},
                     {"strategy", K::Strategy},
                     {"disable_cache", K::Bool},
                     {"disable_expire", K::Bool},
                     {"independent_cache", K::Bool},
                     {"cache_capacity", K::U32},
                     {"client_subnet", K::Str}}};
        t["dns_server"] = {"option.DNSServerOptions",
                           {{"tag", K::Str},
                            {"address", K::Str},
                            {"address_resolver", K::Str},
                            {"address_strategy", K::Strategy},
                            {"address_fallback_delay", K::Dur},
                            {"strategy", K::Strategy},
                            {"detour", K::Str},
                            {"client_subnet", K::Str}}};
        t["route"] = {"option.RouteOptions",
                      {{"geoip", K::Any},
                       {"geosite", K::Any},
                       {"rules", K::Any},
                       {"rule_set", K::RuleSets},
                       {"final", K::Str},
                       {"find_process", K::Bool},
                       {"auto_detect_interface", K::Bool},
                       {"override_android_vpn", K::Bool},
                       {"default_interface", K::Str},
                       {"default_mark", K::Any},
                       {"default_domain_resolver", K::Any},
                       {"default_network_strategy", K::Str},
                       {"default_network_type", K::StrList},
                       {"default_fallback_network_type", K::StrList},
                       {"default_fallback_delay", K::Dur}}};
        // The three rule-set schemas differ only in where the rules come from: rules for inline,
        // path for local, url and download options for remote.
        t["rule_set/inline"] = {
            "option.RuleSet",
            {{"type", K::Str}, {"tag", K::Str}, {"format", K::Str}, {"rules", K::Any}}};
        t["rule_set/local"] = {
            "option.RuleSet",
            {{"type", K::Str}, {"tag", K::Str}, {"format", K::Str}, {"path", K::Str}}};
        t["rule_set/remote"] = {"option.RuleSet",
                                {{"type", K::Str},
                                 {"tag", K::Str},
                                 {"format", K::Str},
                                 {"url", K::Str},
                                 {"download_detour", K::Str},
                                 {"update_interval", K::Dur}}};
        t["experimental"] = {"option.ExperimentalOptions",
                             {{"cache_file", K::Obj, "cache_file"},
                              {"clash_api", K::Obj, "clash_api"},
                              {"v2ray_api", K::Any},
                              {"debug", K::Any}}};
        t["cache_file"] = {"option.CacheFileOptions",
                           {{"enabled", K::Bool},
                            {"path", K::Str},
                            {"cache_id", K::Str},
                            {"store_fakeip", K::Bool},
                            {"store_rdrc", K::Bool},
                            {"rdrc_timeout", K::Dur}}};
        t["clash_api"] = {"option.ClashAPIOptions",
                          {{"external_controller", K::Str},
                           {"external_ui", K::Str},
                           {"external_ui_download_url", K::Str},
                           {"external_ui_download_detour", K::Str},
                           {"secret", K::Str},
                           {"default_mode", K::Str},
                           {"access_control_allow_origin", K::StrList},
                           {"access_control_allow_private_network", K::Bool},
                           {"store_mode", K::Bool},
                           {"store_selected", K::Bool},
                           {"store_fakeip", K::Bool},
                           {"cache_file", K::Str},
                           {"cache_id", K::Str}}};

        // Outbound TLS options, with the ECH, uTLS and Reality objects nested under it.
        t["tls"] = {"option.OutboundTLSOptions",
                    {{"enabled", K::Bool},
                     {"disable_sni", K::Bool},
                     {"server_name", K::Str},
                     {"insecure", K::Bool},
                     {"alpn", K::StrList},
                     {"min_version", K::Str},
                     {"max_version", K::Str},
                     {"cipher_suites", K::StrList},
                     {"certificate", K::StrList},
                     {"certificate_path", K::Str},
                     {"ech", K::Obj, "ech"},
                     {"utls", K::Obj, "utls"},
                     {"reality", K::Obj, "reality"}}};
        t["ech"] = {"option.OutboundECHOptions",
                    {{"enabled", K::Bool},
                     {"pq_signature_schemes_enabled", K::Bool},
                     {"dynamic_record_sizing_disabled", K::Bool},
                     {"config", K::StrList},
                     {"config_path", K::Str}}};
        t["utls"] = {"option.OutboundUTLSOptions", {{"enabled", K::Bool}, {"fingerprint", K::Str}}};
        t["reality"] = {"option.OutboundRealityOptions",
                        {{"enabled", K::Bool}, {"public_key", K::Str}, {"short_id", K::Str}}};
        t["multiplex"] = {"option.OutboundMultiplexOptions",
                          {{"enabled", K::Bool},
                           {"protocol", K::Str},
                           {"max_connections", K::Int},
                           {"min_streams", K::Int},
                           {"max_streams", K::Int},
                           {"padding", K::Bool},
                           {"brutal", K::Any}}};
        t["hysteria2_obfs"] = {"option.Hysteria2Obfs", {{"type", K::Str}, {"password", K::Str}}};

        // Transport schemas are chosen by the transport's "type" in check_value, which skips
        // "type" itself, so it is not listed.
        t["transport/http"] = {"option.V2RayHTTPOptions",
                               {{"host", K::StrList},
                                {"path", K::Str},
                                {"method", K::Str},
                                {"headers", K::Headers},
                                {"idle_timeout", K::Dur},
                                {"ping_timeout", K::Dur}}};
        t["transport/ws"] = {"option.V2RayWebsocketOptions",
                             {{"path", K::Str},
                              {"headers", K::Headers},
                              {"max_early_data", K::U32},
                              {"early_data_header_name", K::Str}}};
        // QUIC takes no options, so any field other than type is unknown.
        t["transport/quic"] = {"option.V2RayQUICOptions", {}};
        t["transport/grpc"] = {"option.V2RayGRPCOptions",
                               {{"service_name", K::Str},
                                {"idle_timeout", K::Dur},
                                {"ping_timeout", K::Dur},
                                {"permit_without_stream", K::Bool}}};
        t["transport/httpupgrade"] = {
            "option.V2RayHTTPUpgradeOptions",
            {{"host", K::Str}, {"path", K::Str}, {"headers", K::Headers}}};

        // Found by "outbound/" + type. check_typed_list skips "type" and "tag", so they are not
        // listed.
        t["outbound/direct"] = {"option.DirectOutboundOptions",
                                join({dialer,
                                      {{"override_address", K::Str},
                                       {"override_port", K::U16},
                                       {"proxy_protocol", K::Int}}})};
        // Block and dns outbounds accept no fields other than type and tag.
        t["outbound/block"] = {"option.StubOptions", {}};
        t["outbound/dns"] = {"option.StubOptions", {}};
        t["outbound/selector"] = {"option.SelectorOutboundOptions",
                                  {{"outbounds", K::StrArr},
                                   {"default", K::Str},
                                   {"interrupt_exist_connections", K::Bool}}};
        t["outbound/urltest"] = {"option.URLTestOutboundOptions",
                                 {{"outbounds", K::StrArr},
                                  {"url", K::Str},
                                  {"interval", K::Dur},
                                  {"tolerance", K::U16},
                                  {"idle_timeout", K::Dur},
                                  {"interrupt_exist_connections", K::Bool}}};
        t["outbound/vmess"] = {"option.VMessOutboundOptions",
                               join({dialer,
                                     server,
                                     {{"uuid", K::Str},
                                      {"security", K::Str},
                                      {"alter_id", K::Int},
                                      {"global_padding", K::Bool},
                                      {"authenticated_length", K::Bool},
                                      {"packet_encoding", K::Str}},
                                     network,
                                     tls,
                                     mux,
                                     transport})};
        t["outbound/vless"] = {
            "option.VLESSOutboundOptions",
            join({dialer,
                  server,
                  {{"uuid", K::Str}, {"flow", K::Str}, {"packet_encoding", K::Str}},
                  network,
                  tls,
                  mux,
                  transport})};
        t["outbound/trojan"] = {
            "option.TrojanOutboundOptions",
            join({dialer, server, {{"password", K::Str}}, network, tls, mux, transport})};
        t["outbound/hysteria2"] = {"option.Hysteria2OutboundOptions",
                                   join({dialer,
                                         server,
                                         {{"server_ports", K::StrList},
                                          {"hop_interval", K::Dur},
                                          {"up_mbps", K::Int},
                                          {"down_mbps", K::Int},
                                          {"obfs", K::Obj, "hysteria2_obfs"},
                                          {"password", K::Str},
                                          {"brutal_debug", K::Bool}},
                                         network,
                                         tls})};
        t["outbound/shadowsocks"] = {"option.ShadowsocksOutboundOptions",
                                     join({dialer,
                                           server,
                                           {{"method", K::Str},
                                            {"password", K::Str},
                                            {"plugin", K::Str},
                                            {"plugin_opts", K::Str},
                                            {"udp_over_tcp", K::Any}},
                                           network,
                                           mux})};
        t["outbound/tuic"] = {"option.TUICOutboundOptions", join({dialer,
                                                                  server,
                                                                  {{"uuid", K::Str},
                                                                   {"password", K::Str},
                                                                   {"congestion_control", K::Str},
                                                                   {"udp_relay_mode", K::Str},
                                                                   {"udp_over_stream", K::Bool},
                                                                   {"zero_rtt_handshake", K::Bool},
                                                                   {"heartbeat", K::Dur}},
                                                                  network,
                                                                  tls})};

        // tun lists no listen options, so e.g. listen_port on a tun inbound fails as an unknown
        // field.
        t["inbound/mixed"] = {"option.HTTPMixedInboundOptions",
                              join({listen, {{"users", K::Any}, {"set_system_proxy", K::Bool}}})};
        t["inbound/tun"] = {"option.TunInboundOptions",
                            {{"interface_name", K::Str},
                             {"mtu", K::U32},
                             {"address", K::Prefixes},
                             {"gso", K::Bool},
                             {"auto_route", K::Bool},
                             {"iproute2_table_index", K::Int},
                             {"iproute2_rule_index", K::Int},
                             {"auto_redirect", K::Bool},
                             {"auto_redirect_input_mark", K::Any},
                             {"auto_redirect_output_mark", K::Any},
                             {"strict_route", K::Bool},
                             {"route_address", K::Prefixes},
                             {"route_address_set", K::StrList},
                             {"route_exclude_address", K::Prefixes},
                             {"route_exclude_address_set", K::StrList},
                             {"include_interface", K::StrList},
                             {"exclude_interface", K::StrList},
                             {"include_uid", K::Any},
                             {"include_uid_range", K::StrList},
                             {"exclude_uid", K::Any},
                             {"exclude_uid_range", K::StrList},
                             {"include_android_user", K::Any},
                             {"include_package", K::StrList},
                             {"exclude_package", K::StrList},
                             {"endpoint_independent_nat", K::Bool},
                             {"udp_timeout", K::Any},
                             {"stack", K::Str},
                             {"platform", K::Any},
                             {"inet4_address", K::Prefixes},
                             {"inet6_address", K::Prefixes},
                             {"inet4_route_address", K::Prefixes},
                             {"inet6_route_address", K::Prefixes},
                             {"inet4_route_exclude_address", K::Prefixes},
                             {"inet6_route_exclude_address", K::Prefixes},
                             {"sniff", K::Bool},
                             {"sniff_override_destination", K::Bool},
                             {"sniff_timeout", K::Dur},
                             {"domain_strategy", K::Strategy},
                             {"udp_disable_domain_unmapping", K::Bool}}};
        return t;
    }();
    return table;
}

// Protocols the core has but bolk never writes: their fields are not checked here.
const std::set<std::string_view> kOtherOutbounds = {"socks", "http", "wireguard", "hysteria",
                                                    "tor",   "ssh",  "shadowtls"};
// Inbound types passed with their fields unchecked; any other type without an "inbound/" schema
// fails as unknown.
const std::set<std::string_view> kOtherInbounds = {
    "redirect", "tproxy", "direct",   "socks",     "http",  "shadowsocks", "vmess",
    "trojan",   "naive",  "hysteria", "shadowtls", "vless", "tuic",        "hysteria2"};

// Carries the finished message out of the recursive checks to decode_config, which returns it; the
// first problem found ends decoding.
struct DecodeError {
    std::string text;
};

// The path goes in front unless empty, e.g. path "outbounds[2].tls" and message "x" give
// "outbounds[2].tls: x".
[[noreturn]] void fail(const std::string& path, const std::string& message) {
    throw DecodeError{path.empty() ? message : path + ": " + message};
}

// Builds dotted paths with no dot at the root: key_path("", "log") is "log", key_path("log",
// "level") is "log.level".
std::string key_path(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string index_path(const std::string& path, std::size_t i) {
    return path + "[" + std::to_string(i) + "]";
}

// Names JSON kinds as the error texts spell them; every other kind, null included, is reported as
// object.
std::string json_kind(const Json& v) {
    if (v.is_string()) return "string";
    if (v.is_number()) return "number";
    if (v.is_boolean()) return "bool";
    if (v.is_array()) return "array";
    return "object";
}

[[noreturn]] void type_error(const std::string& path, const Json& v, std::string_view go_type) {
    fail(path, "json: cannot unmarshal " + json_kind(v) + " into Go value of type " +
                   std::string(go_type));
}

// The field of an object, found as the core's decoder finds it: by exact name first, then
// ignoring the case of ASCII letters.
const Json* member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(std::string(key));
    if (it != obj.end()) return &*it;
    // The case-blind pass takes the first match in the object's iteration order.
    for (auto i = obj.begin(); i != obj.end(); ++i)
        if (iequals(i.key(), key)) return &*i;
    return nullptr;
}

// Returns fallback when the key is absent or not text, so a wrong kind reads as the default
// instead of failing.
std::string string_at(const Json& obj, std::string_view key, std::string fallback = "") {
    const Json* v = member(obj, key);
    return v && v->is_string() ? v->get<std::string>() : fallback;
}

// True only for a boolean true that is present.
bool bool_at(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    return v && v->is_boolean() && v->get<bool>();
}

bool valid_ipv4(std::string_view s) {
    int parts = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t start = i;
        int value = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 4)
            value = value * 10 + (s[i++] - '0');
        std::size_t len = i - start;
        if (len == 0 || len > 3 || value > 255 || (len > 1 && s[start] == '0')) return false;
        ++parts;
        if (i == s.size()) break;
        if (s[i] != '.' || parts == 4) return false;
        ++i;
    }
    return parts == 4;
}

bool valid_ipv6(std::string_view s) {
    std::size_t zone = s.find('%');
    if (zone != std::string_view::npos) s = s.substr(0, zone);
    if (s.find(':') == std::string_view::npos) return false;
    std::size_t double_colon = s.find("::");
    if (double_colon != std::string_view::npos &&
        s.find("::", double_colon + 1) != std::string_view::npos)
        return false;
    int groups = 0;
    std::size_t i = 0;
    while (i <= s.size()) {
        std::size_t end = s.find(':', i);
        // substr with npos takes the rest of the string, so the last group needs no length of its
        // own.
        std::string_view group = s.substr(i, end == std::string_view::npos ? end : end - i);
        if (!group.empty()) {
            // A dotted group is accepted only as the final one.
            if (end == std::string_view::npos && group.find('.') != std::string_view::npos) {
                if (!valid_ipv4(group)) return false;
                groups += 2;
            } else {
                if (group.size() > 4) return false;
                for (char c : group)
                    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
                ++groups;
            }
        }
        if (end == std::string_view::npos) break;
        i = end + 1;
    }
    return double_colon != std::string_view::npos ? groups < 8 : groups == 8;
}

bool valid_ip(std::string_view s) {
    return valid_ipv4(s) || valid_ipv6(s);
}

void check_prefix(const std::string& path, const std::string& s) {
    std::string head = "netip.ParsePrefix(" + go_quote(s) + "): ";
    std::size_t slash = s.rfind('/');
    if (slash == std::string::npos) fail(path, head + "no '/'");
    std::string addr = s.substr(0, slash);
    std::string bits = s.substr(slash + 1);
    if (!valid_ip(addr)) fail(path, head + "ParseAddr(" + go_quote(addr) + "): unable to parse IP");
    bool digits = !bits.empty() && bits.size() <= 3 &&
                  bits.find_first_not_of("0123456789") == std::string::npos &&
                  !(bits.size() > 1 && bits[0] == '0');
    if (!digits) fail(path, head + "bad bits after slash: " + go_quote(bits));
    int max_bits = valid_ipv4(addr) ? 32 : 128;
    // bits has at most three digits here, so stoi cannot overflow.
    if (std::stoi(bits) > max_bits) fail(path, head + "prefix length out of range");
}

// Durations as the core reads them: Go's syntax plus the unit "d".
void check_duration(const std::string& path, const std::string& orig) {
    // Walks number-unit pairs. A number is digits with an optional fraction, and its unit is the
    // run of non-digit, non-dot characters after it, which must be in units. E.g. "1h30m" and
    // "1.5d" pass, while "90" fails with a missing unit because only "0" may omit it. "5x" fails
    // as unknown unit "x", and "-" as invalid.
    std::string quoted = go_quote(orig);
    std::string_view s = orig;
    if (s == "0") return;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    if (s.empty()) fail(path, "time: invalid duration " + quoted);
    static const std::set<std::string_view> units = {"ns", "us", "\xc2\xb5s", "\xce\xbcs", "ms",
                                                     "s",  "m",  "h",         "d"};
    while (!s.empty()) {
        std::size_t i = 0;
        bool any_digit = false;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, any_digit = true;
        if (i < s.size() && s[i] == '.') {
            ++i;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, any_digit = true;
        }
        if (!any_digit) fail(path, "time: invalid duration " + quoted);
        s.remove_prefix(i);
        std::size_t u = 0;
        while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
        if (u == 0) fail(path, "time: missing unit in duration " + quoted);
        std::string_view unit = s.substr(0, u);
        if (!units.count(unit))
            fail(path, "time: unknown unit " + go_quote(unit) + " in duration " + quoted);
        s.remove_prefix(u);
    }
}

// Accepts one text, or a list whose items are text or null; a bad item is reported at its own
// index. Any other value names both Go types tried, joined by " | ". E.g. 5 gives "cannot
// unmarshal number into Go value of type []string | json: cannot unmarshal number into Go value of
// type string".
void check_string_list(const Json& v, const std::string& path, const std::string& item) {
    if (v.is_string()) return;
    if (v.is_array()) {
        for (std::size_t i = 0; i < v.size(); ++i)
            if (!v[i].is_null() && !v[i].is_string()) type_error(index_path(path, i), v[i], item);
        return;
    }
    fail(path, "json: cannot unmarshal " + json_kind(v) + " into Go value of type []" + item +
                   " | json: cannot unmarshal " + json_kind(v) + " into Go value of type " + item);
}

// Declared ahead because check_object and check_value recurse into it.
void check_fields(const Json& obj, const Schema& schema, const std::string& path,
                  std::initializer_list<std::string_view> skip = {});

// Null counts as an absent object. Anything else but an object fails with the schema's Go type,
// e.g. "log": 1 gives "log: json: cannot unmarshal number into Go value of type
// option.LogOptions".
void check_object(const Json& v, std::string_view ref, const std::string& path) {
    const Schema& schema = schemas().at(ref);
    if (v.is_null()) return;
    if (!v.is_object()) type_error(path, v, schema.go_type);
    check_fields(v, schema, path);
}

// Accepts whole numbers between min and max; floats and out-of-range integers fail, with the
// number as written. Unsigned values are compared only with max, signed ones with min and, when
// not negative, with max. E.g. for uint16, 65536 fails, -1 fails because min is 0, and 1.5 fails
// as not whole.
void check_integer(const Json& v, const std::string& path, std::string_view go_type, long long min,
                   unsigned long long max) {
    if (!v.is_number()) type_error(path, v, go_type);
    bool ok = false;
    if (v.is_number_unsigned())
        ok = v.get<unsigned long long>() <= max;
    else if (v.is_number_integer())
        ok = v.get<long long>() >= min &&
             (v.get<long long>() < 0 || static_cast<unsigned long long>(v.get<long long>()) <= max);
    if (!ok)
        fail(path, "json: cannot unmarshal number " + v.dump() + " into Go value of type " +
                       std::string(go_type));
}

// A list of objects of different kinds, each chosen by its "type".
void check_typed_list(const Json& v, const std::string& path, std::string_view go_type,
                      std::string_view kind, const std::set<std::string_view>& unchecked) {
    // The whole list is reported as "[]" + go_type, e.g. "[]option.Outbound".
    if (!v.is_array()) type_error(path, v, std::string("[]") + std::string(go_type));
    for (std::size_t i = 0; i < v.size(); ++i) {
        const Json& item = v[i];
        std::string item_path = index_path(path, i);
        if (item.is_null()) continue;
        // An item's Go type drops the seven characters of "option." and puts "option._" in front,
        // so "option.Inbound" becomes "option._Inbound".
        if (!item.is_object())
            type_error(item_path, item, "option._" + std::string(go_type).substr(7));
        // type and tag must be text or null before the type picks a schema, so a numeric type is
        // reported at ".type" rather than as unknown.
        for (std::string_view key : {"type", "tag"}) {
            const Json* f = member(item, key);
            if (f && !f->is_null() && !f->is_string())
                type_error(key_path(item_path, key), *f, "string");
        }
        std::string type = string_at(item, "type");
        // Types in unchecked skip all field checks. A missing type looks up "<kind>/" and fails as
        // unknown with an empty name.
        if (unchecked.count(type)) continue;
        auto it = schemas().find(std::string(kind) + "/" + type);
        if (it == schemas().end())
            fail(item_path, "unknown " + std::string(kind) + " type: " + type);
        // type and tag are skipped in any letter case, as member would find them.
        check_fields(item, it->second, item_path, {"type", "tag"});
    }
}

// A missing type counts as inline. Local and remote sets need a format, or a path or url ending in
// .json or .srs in any letter case. A format that is given must be source or binary. E.g. a remote
// url ending "rules.SRS" with no format passes; one ending ".txt" fails with missing format.
void check_rule_sets(const Json& v, const std::string& path) {
    if (!v.is_array()) type_error(path, v, "[]option.RuleSet");
    for (std::size_t i = 0; i < v.size(); ++i) {
        const Json& item = v[i];
        std::string item_path = index_path(path, i);
        if (item.is_null()) continue;
        if (!item.is_object()) type_error(item_path, item, "option._RuleSet");
        std::string type = string_at(item, "type");
        if (type.empty()) type = "inline";
        auto it = schemas().find("rule_set/" + type);
        if (it == schemas().end()) fail(item_path, "unknown rule-set type: " + type);
        check_fields(item, it->second, item_path);
        if (type == "inline") continue;
        std::string format = string_at(item, "format");
        // Local sets are judged by path, remote ones by url.
        std::string source = string_at(item, type == "local" ? "path" : "url");
        if (format.empty()) {
            std::string lower = lower_ascii(source);
            bool json = lower.size() >= 5 && lower.compare(lower.size() - 5, 5, ".json") == 0;
            bool srs = lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".srs") == 0;
            if (!json && !srs) fail(item_path, "missing format");
        } else if (format != "source" && format != "binary") {
            fail(item_path, "unknown rule-set format: " + format);
        }
    }
}

// Null passes for every kind.
void check_value(const Json& v, const Field& f, const std::string& path) {
    if (v.is_null()) return;
    switch (f.kind) {
        case K::Str:
            if (!v.is_string()) type_error(path, v, "string");
            break;
        case K::Bool:
            if (!v.is_boolean()) type_error(path, v, "bool");
            break;
        case K::Int:
            // Int takes the whole signed 64-bit range.
            check_integer(v, path, "int", INT64_MIN, INT64_MAX);
            break;
        case K::U16:
            check_integer(v, path, "uint16", 0, 65535);
            break;
        case K::U32:
            check_integer(v, path, "uint32", 0, 4294967295ull);
            break;
        case K::Dur:
            if (!v.is_string()) type_error(path, v, "string");
            // A duration must be text, so a number such as 30 fails as a type error before its
            // syntax is checked.
            check_duration(path, v.get<std::string>());
            break;
        case K::StrList:
            check_string_list(v, path, "string");
            break;
        case K::StrArr:
            // Unlike StrList, StrArr rejects a single text.
            if (!v.is_array()) type_error(path, v, "[]string");
            for (std::size_t i = 0; i < v.size(); ++i)
                if (!v[i].is_null() && !v[i].is_string())
                    type_error(index_path(path, i), v[i], "string");
            break;
        case K::Obj:
            check_object(v, f.ref, path);
            break;
        case K::ObjArr: {
            const Schema& schema = schemas().at(f.ref);
            // Each item goes through check_object, so null items pass and other kinds fail at
            // their index.
            if (!v.is_array()) type_error(path, v, "[]" + std::string(schema.go_type));
            for (std::size_t i = 0; i < v.size(); ++i)
                check_object(v[i], f.ref, index_path(path, i));
            break;
        }
        case K::Any:
            break;
        case K::Headers:
            // Each header name maps to a text or a list of texts; errors point at the header, e.g.
            // "transport.headers.Host".
            if (!v.is_object()) type_error(path, v, "badoption.HTTPHeader");
            for (auto it = v.begin(); it != v.end(); ++it)
                if (!it->is_null()) check_string_list(*it, key_path(path, it.key()), "string");
            break;
        case K::Addr: {
            if (!v.is_string()) type_error(path, v, "string");
            std::string s = v.get<std::string>();
            if (!valid_ip(s)) fail(path, "ParseAddr(" + go_quote(s) + "): unable to parse IP");
            break;
        }
        case K::Prefixes:
            // Wrong kinds fail first, naming netip.Prefix. Each text is then parsed as a prefix;
            // null items are skipped.
            check_string_list(v, path, "netip.Prefix");
            if (v.is_string())
                check_prefix(path, v.get<std::string>());
            else
                for (std::size_t i = 0; i < v.size(); ++i)
                    if (v[i].is_string())
                        check_prefix(index_path(path, i), v[i].get<std::string>());
            break;
        case K::Strategy: {
            if (!v.is_string()) type_error(path, v, "string");
            // The empty string counts as a known strategy.
            static const std::set<std::string> known = {
                "", "as_is", "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"};
            if (!known.count(v.get<std::string>()))
                fail(path, "unknown domain strategy: " + v.get<std::string>());
            break;
        }
        case K::Network: {
            check_string_list(v, path, "string");
            // Each network must be empty, tcp or udp; null list items read as empty and pass.
            auto one = [&](const Json& n) {
                std::string s = n.is_string() ? n.get<std::string>() : "";
                if (s != "" && s != "tcp" && s != "udp") fail(path, "unknown network: " + s);
            };
            if (v.is_array())
                for (const auto& n : v) one(n);
            else
                one(v);
            break;
        }
        // The transport's type picks "transport/<type>". A missing type looks up "transport/" and
        // fails as unknown with an empty name.
        case K::Transport: {
            if (!v.is_object()) type_error(path, v, "option._V2RayTransportOptions");
            const Json* type = member(v, "type");
            if (type && !type->is_null() && !type->is_string())
                type_error(key_path(path, "type"), *type, "string");
            std::string name = string_at(v, "type");
            auto it = schemas().find("transport/" + name);
            if (it == schemas().end()) fail(path, "unknown transport type: " + name);
            check_fields(v, it->second, path, {"type"});
            break;
        }
        case K::Inbounds:
            check_typed_list(v, path, "option.Inbound", "inbound", kOtherInbounds);
            break;
        case K::Outbounds:
            check_typed_list(v, path, "option.Outbound", "outbound", kOtherOutbounds);
            break;
        case K::RuleSets:
            check_rule_sets(v, path);
            break;
    }
}

// Walks the object's keys in iteration order and throws on the first problem. Keys in skip are
// ignored in any letter case. A key that matches no field fails as unknown at its own path, e.g.
// "outbounds[2].tls.foo".
void check_fields(const Json& obj, const Schema& schema, const std::string& path,
                  std::initializer_list<std::string_view> skip) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        const std::string& key = it.key();
        bool skipped = false;
        for (std::string_view s : skip) skipped = skipped || iequals(key, s);
        if (skipped) continue;
        const Field* field = nullptr;
        // An exact name match wins over a case-blind one. Both loops keep the last match, so a
        // name listed twice, as join can produce, takes its later entry.
        for (const auto& f : schema.fields)
            if (f.name == key) field = &f;
        if (!field)
            for (const auto& f : schema.fields)
                if (iequals(f.name, key)) field = &f;
        if (!field) fail(key_path(path, key), "json: unknown field " + go_quote(key));
        check_value(*it, *field, key_path(path, key));
    }
}

// Tags of a list: a missing tag counts as the item's index.
std::vector<std::string> tags_of(const Json* list) {
    std::vector<std::string> tags;
    if (!list || !list->is_array()) return tags;
    for (std::size_t i = 0; i < list->size(); ++i) {
        std::string tag = string_at((*list)[i], "tag");
        tags.push_back(tag.empty() ? std::to_string(i) : tag);
    }
    return tags;
}

// Inbound tags are compared among themselves. Outbound and endpoint tags share one set, so an
// endpoint tagged like an outbound fails. An explicit tag "1" also collides with an untagged item
// at index 1.
void check_duplicates(const Json& doc) {
    std::set<std::string> seen;
    for (const auto& tag : tags_of(member(doc, "inbounds")))
        if (!seen.insert(tag).second) fail("", "duplicate inbound tag: " + tag);
    seen.clear();
    for (const auto& tag : tags_of(member(doc, "outbounds")))
        if (!seen.insert(tag).second) fail("", "duplicate outbound/endpoint tag: " + tag);
    for (const auto& tag : tags_of(member(doc, "endpoints")))
        if (!seen.insert(tag).second) fail("", "duplicate outbound/endpoint tag: " + tag);
}

void extract(Config& c) {
    const Json& doc = c.document;
    // A static empty object lets object_at return a reference when the key is missing.
    static const Json empty = Json::object();
    auto object_at = [](const Json& obj, std::string_view key) -> const Json& {
        const Json* v = member(obj, key);
        return v && v->is_object() ? *v : empty;
    };

    const Json& log = object_at(doc, "log");
    c.log_level = string_at(log, "level");
    // A missing or empty level means info.
    if (c.log_level.empty()) c.log_level = "info";
    c.log_timestamp = bool_at(log, "timestamp");
    c.log_disabled = bool_at(log, "disabled");
    c.log_output = string_at(log, "output");

    if (const Json* list = member(doc, "inbounds"); list && list->is_array()) {
        for (std::size_t i = 0; i < list->size(); ++i) {
            const Json& item = (*list)[i];
            InboundConfig in;
            in.type = string_at(item, "type");
            in.tag = string_at(item, "tag");
            // Untagged items take their index as tag, the same rule tags_of follows in the
            // duplicate check.
            if (in.tag.empty()) in.tag = std::to_string(i);
            in.listen = string_at(item, "listen");
            const Json* port = member(item, "listen_port");
            // A listen_port that is not a JSON integer reads as 0.
            in.listen_port = port && port->is_number_integer() ? port->get<int>() : 0;
            in.set_system_proxy = bool_at(item, "set_system_proxy");
            in.interface_name = string_at(item, "interface_name");
            c.inbounds.push_back(in);
        }
    }
    if (const Json* list = member(doc, "outbounds"); list && list->is_array()) {
        for (std::size_t i = 0; i < list->size(); ++i) {
            const Json& item = (*list)[i];
            OutboundConfig out;
            out.type = string_at(item, "type");
            out.tag = string_at(item, "tag");
            if (out.tag.empty()) out.tag = std::to_string(i);
            // Non-text members are kept as empty strings, so positions match the list.
            if (const Json* m = member(item, "outbounds"); m && m->is_array())
                for (const auto& t : *m)
                    out.members.push_back(t.is_string() ? t.get<std::string>() : "");
            out.default_member = string_at(item, "default");
            out.detour = string_at(item, "detour");
            // Only a network of exactly "tcp" turns UDP off; a list or a missing value leaves it
            // on.
            if (const Json* n = member(item, "network"); n && n->is_string())
                out.udp = n->get<std::string>() != "tcp";
            // The whole outbound object is kept in options.
            out.options = item.is_object() ? item : Json::object();
            c.outbounds.push_back(std::move(out));
        }
    }

    const Json& route = object_at(doc, "route");
    c.route_final = string_at(route, "final");
    if (const Json* list = member(route, "rule_set"); list && list->is_array()) {
        for (std::size_t i = 0; i < list->size(); ++i) {
            const Json& item = (*list)[i];
            RuleSetConfig rs;
            rs.tag = string_at(item, "tag");
            // A rule set without a type is inline, as in check_rule_sets.
            rs.type = string_at(item, "type", "inline");
            rs.url = string_at(item, "url");
            c.rule_sets.push_back(rs);
        }
    }

    const Json& experimental = object_at(doc, "experimental");
    if (const Json* clash = member(experimental, "clash_api"); clash && clash->is_object()) {
        // clash_api is on whenever its object is present, even without external_controller.
        c.clash_api = true;
        c.external_controller = string_at(*clash, "external_controller");
        c.secret = string_at(*clash, "secret");
    }
    const Json& cache = object_at(experimental, "cache_file");
    c.cache_file = bool_at(cache, "enabled");
    // A missing path and an empty one both mean cache.db.
    c.cache_path = string_at(cache, "path", "cache.db");
    if (c.cache_path.empty()) c.cache_path = "cache.db";
}

}  // namespace

// First reads the first JSON value and returns any syntax error in the core's wording. It then
// parses that value after valid_utf8 and runs the schema and duplicate checks. Only then does it
// fill out. On a failed check, out.document already holds the parsed document.
std::optional<std::string> decode_config(std::string_view content, Config& out) {
    JsonSyntax syntax = read_first_value(content);
    if (!syntax.ok) return syntax.error;
    try {
        out.document = Json::parse(valid_utf8(syntax.value_text));
    } catch (const std::exception& e) {
        // Errors at this stage carry the JSON library's own message.
        return std::string(e.what());
    }
    try {
        check_object(out.document, "options", "");
        // A document that is only null decodes like an empty object.
        if (out.document.is_null()) out.document = Json::object();
        check_duplicates(out.document);
    } catch (const DecodeError& e) {
        return e.text;
    }
    extract(out);
    return std::nullopt;
}

}  // namespace standin

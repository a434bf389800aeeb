#include "core/config_policy.h"

#include <initializer_list>
#include <optional>

#include "base/identity.h"
#include "base/json.h"

namespace bolk {
namespace {

using R = Expected<std::string>;

constexpr const char* NOT_ONE_OBJECT = "это не один JSON-объект.";
constexpr const char* TOO_DEEP = "слишком глубокая вложенность.";
constexpr const char* SPELLING = "ключ записан в другом регистре.";
constexpr const char* CONTROL_API = "API управления может слушать только 127.0.0.1:17891.";
constexpr const char* INBOUND = "входящие подключения могут слушать только локальный адрес.";
constexpr const char* FILES = "в ней указаны файлы.";
constexpr const char* SHAPE = "неверная структура.";

R refuse(const char* sentence, const std::string& detail) {
    return R::failure(std::string("Конфигурация отклонена: ") + sentence + "\n" + detail);
}

std::string quoted(const std::string& s) {
    return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The core matches a key to a field ignoring letter case the way its JSON decoder folds names:
// ASCII letters, plus the two non-ASCII letters whose fold sets hold an ASCII one, U+017F (long
// s) and U+212A (Kelvin sign). The result is lower case, as every field name checked here is.
std::string folded(const std::string& key) {
    std::string out;
    out.reserve(key.size());
    for (std::size_t i = 0; i < key.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(key[i]);
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if (key.compare(i, 2, "\xC5\xBF") == 0) {
            out += 's';
            i += 1;
        } else if (key.compare(i, 3, "\xE2\x84\xAA") == 0) {
            out += 'k';
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A key of `obj` that the core would read as one of `names` although it is spelt otherwise:
// the core would then take its value in place of (or on top of) the one checked here.
bool misspelt_key(const Json& obj, std::initializer_list<const char*> names,
                  const std::string& where, std::string* detail) {
    for (const auto& item : obj.items()) {
        const std::string& key = item.key();
        const std::string fold = folded(key);
        for (const char* name : names) {
            if (fold == name && key != name) {
                *detail = "key " + quoted(key) + " in " + where + " stands for \"" + name + "\"";
                return true;
            }
        }
    }
    return false;
}

// The addresses the core can be told to listen on that only this machine reaches: 127.0.0.0/8
// written as the core parses it (dotted decimal, no leading zeros) and ::1.
bool loopback_address(const std::string& s) {
    if (s == "::1") return true;
    int parts = 0;
    std::size_t i = 0;
    int first = -1;
    while (parts < 4) {
        std::size_t start = i;
        int value = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
            value = value * 10 + (s[i] - '0');
            ++i;
        }
        const std::size_t len = i - start;
        if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return false;
        if (parts == 0) first = value;
        ++parts;
        if (parts < 4) {
            if (i >= s.size() || s[i] != '.') return false;
            ++i;
        }
    }
    return i == s.size() && first == 127;
}

const char* kind_of(const Json& v) {
    return v.is_object()    ? "an object"
           : v.is_array()   ? "an array"
           : v.is_string()  ? "a string"
           : v.is_null()    ? "null"
           : v.is_boolean() ? "a boolean"
                            : "a number";
}

// The member `name` of `obj` when it is present; refuses a present member of the wrong type.
std::optional<R> member_of_type(const Json& obj, const char* name, bool array,
                                const std::string& where, const Json** out) {
    *out = nullptr;
    auto it = obj.find(name);
    if (it == obj.end()) return std::nullopt;
    if (array ? !it->is_array() : !it->is_object()) {
        return refuse(
            SHAPE, where + " is " + kind_of(*it) + ", not " + (array ? "an array" : "an object"));
    }
    *out = &*it;
    return std::nullopt;
}

std::optional<R> check_log(const Json& root) {
    const Json* log = nullptr;
    if (auto bad = member_of_type(root, "log", false, "log", &log)) return bad;
    if (!log) return std::nullopt;
    std::string detail;
    if (misspelt_key(*log, {"output"}, "log", &detail)) return refuse(SPELLING, detail);
    if (log->contains("output")) return refuse(FILES, "log.output is set");
    return std::nullopt;
}

std::optional<R> check_inbounds(const Json& root) {
    const Json* inbounds = nullptr;
    if (auto bad = member_of_type(root, "inbounds", true, "inbounds", &inbounds)) return bad;
    if (!inbounds) return std::nullopt;
    for (std::size_t i = 0; i < inbounds->size(); ++i) {
        const Json& in = (*inbounds)[i];
        const std::string where = "inbounds[" + std::to_string(i) + "]";
        if (!in.is_object()) return refuse(SHAPE, where + " is " + kind_of(in) + ", not an object");
        std::string detail;
        if (misspelt_key(in, {"type", "listen"}, where, &detail)) return refuse(SPELLING, detail);
        // A TUN inbound takes the system's traffic through its own interface and has no listener.
        auto type = in.find("type");
        if (type != in.end() && *type == "tun") continue;
        auto listen = in.find("listen");
        if (listen == in.end()) {
            return refuse(INBOUND, where + " has no listen address, so it would listen on all");
        }
        if (!listen->is_string() || !loopback_address(listen->get<std::string>())) {
            return refuse(INBOUND, where + ".listen is " + listen->dump());
        }
    }
    return std::nullopt;
}

std::optional<R> check_experimental(Json& root, const std::string& secret) {
    const Json* exp = nullptr;
    if (auto bad = member_of_type(root, "experimental", false, "experimental", &exp)) return bad;
    if (!exp) return std::nullopt;
    std::string detail;
    if (misspelt_key(*exp, {"clash_api", "cache_file"}, "experimental", &detail)) {
        return refuse(SPELLING, detail);
    }

    const Json* cache = nullptr;
    if (auto bad = member_of_type(*exp, "cache_file", false, "experimental.cache_file", &cache)) {
        return bad;
    }
    if (cache) {
        if (misspelt_key(*cache, {"path"}, "experimental.cache_file", &detail)) {
            return refuse(SPELLING, detail);
        }
        if (cache->contains("path")) return refuse(FILES, "experimental.cache_file.path is set");
    }

    const Json* api = nullptr;
    if (auto bad = member_of_type(*exp, "clash_api", false, "experimental.clash_api", &api)) {
        return bad;
    }
    if (!api) return std::nullopt;
    if (misspelt_key(*api, {"external_controller", "external_ui", "secret"},
                     "experimental.clash_api", &detail)) {
        return refuse(SPELLING, detail);
    }
    if (api->contains("external_ui"))
        return refuse(FILES, "experimental.clash_api.external_ui is set");
    auto controller = api->find("external_controller");
    if (controller == api->end()) {
        return refuse(CONTROL_API, "experimental.clash_api.external_controller is missing");
    }
    if (*controller != CONTROL_API_ADDR) {
        return refuse(CONTROL_API,
                      "experimental.clash_api.external_controller is " + controller->dump());
    }
    root["experimental"]["clash_api"]["secret"] = secret;
    return std::nullopt;
}

}  // namespace

Expected<std::string> prepare_core_config(std::string_view text, const std::string& secret) {
    // Before the parser: a value nested this deep would be copied and written recursively.
    if (!json_depth_within(text)) {
        return refuse(TOO_DEEP,
                      "nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
    }
    Json root;
    try {
        // Strict: no comments, nothing but white space after the value.
        root = Json::parse(text.begin(), text.end());
    } catch (const Json::parse_error& e) {
        std::string what = e.what();
        // "[json.exception.parse_error.101] parse error at line 1, …": the bracket is noise here.
        if (auto end = what.find("] "); what.rfind("[json.", 0) == 0 && end != std::string::npos) {
            what.erase(0, end + 2);
        }
        return refuse(NOT_ONE_OBJECT, what);
    }
    if (!root.is_object())
        return refuse(NOT_ONE_OBJECT, std::string("the text is ") + kind_of(root));

    std::string detail;
    if (misspelt_key(root, {"log", "inbounds", "experimental"}, "the top level", &detail)) {
        return refuse(SPELLING, detail);
    }
    if (auto bad = check_log(root)) return *bad;
    if (auto bad = check_inbounds(root)) return *bad;
    if (auto bad = check_experimental(root, secret)) return *bad;
    return root.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace bolk

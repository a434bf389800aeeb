/*
 * Reads typed arguments out of a call's JSON `args` for the command handlers. Each reader looks
 * the key up, throws ArgError naming the command and the key when the key is absent or has the
 * wrong JSON type, and otherwise returns a copy of the value. Arguments that are not an object are
 * treated as having no keys at all.
 */
#include "commands/args.h"

namespace bolk {
namespace {

// Gives the type's name for error texts; the default arm is where the integer, unsigned and
// floating kinds land.
const char* type_name(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "a boolean";
        case Json::value_t::string:
            return "a string";
        case Json::value_t::array:
            return "an array";
        case Json::value_t::object:
            return "an object";
        case Json::value_t::discarded:
            return "nothing";
        default:
            return "a number";
    }
}

// A non-object `args`, such as an array or null, yields nullptr, so the caller reports the key as
// missing rather than mistyped.
const Json* find(const Call& call, const char* key) {
    if (!call.args.is_object()) return nullptr;
    auto it = call.args.find(key);
    return it == call.args.end() ? nullptr : &*it;
}

[[noreturn]] void missing(const Call& call, const char* key) {
    throw ArgError("invalid arguments for command " + call.cmd + ": missing required key " + key);
}

[[noreturn]] void wrong(const Call& call, const char* key, const char* want, const Json& got) {
    throw ArgError("invalid arguments for command " + call.cmd + ": key " + key + " must be " +
                   want + ", got " + type_name(got));
}

}  // namespace

std::string arg_string(const Call& call, const char* key) {
    const Json* v = find(call, key);
    if (!v) missing(call, key);
    if (!v->is_string()) wrong(call, key, "a string", *v);
    return v->get<std::string>();
}

bool arg_bool(const Call& call, const char* key) {
    const Json* v = find(call, key);
    if (!v) missing(call, key);
    if (!v->is_boolean()) wrong(call, key, "a boolean", *v);
    return v->get<bool>();
}

// For example, {"body": 5} throws "invalid arguments for command clash: key body must be a string
// or null, got a number".
std::optional<std::string> arg_opt_string(const Call& call, const char* key) {
    const Json* v = find(call, key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) wrong(call, key, "a string or null", *v);
    return v->get<std::string>();
}

}  // namespace bolk

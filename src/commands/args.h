#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "commands/call.h"

namespace bolk {

// Raised before a command does any work when an argument is missing or of the wrong JSON type;
// the text names the key and the command so the page (and a developer) can see which call was
// wrong.
class ArgError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

std::string arg_string(const Call& call, const char* key);
bool arg_bool(const Call& call, const char* key);
// Missing and null both mean "no value".
std::optional<std::string> arg_opt_string(const Call& call, const char* key);

}  // namespace bolk

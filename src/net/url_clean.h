#pragma once

#include <string>
#include <string_view>

namespace bolk::net {

// The scheme of an absolute reference, lower-cased; empty when `s` has none.
std::string scheme_of(std::string_view s);

// Browser-style clean-up of a (possibly relative) reference before it is parsed: surrounding
// blanks and embedded tabs and line breaks go, spaces, quotes and non-ASCII bytes in the path and
// query are percent-encoded, the fragment is dropped. The authority (scheme, host, credentials)
// is left as written, for the parser to judge.
std::string clean_reference(std::string_view in);

}  // namespace bolk::net

#pragma once

#include <string>
#include <string_view>

namespace standin {

// Reads the first JSON value of a configuration file the way the core's decoder does:
// comments ("//", "/* */", "#") count as white space, text after the first value is ignored,
// and a syntax error is reported in the decoder's words with row and column
// ("invalid character 'h' looking for beginning of value: row 1, column 1", "EOF",
// "unexpected EOF").
struct JsonSyntax {
    bool ok = false;
    std::string error;
    std::string value_text;  // the first value, comments blanked out
};

JsonSyntax read_first_value(std::string_view content);

}  // namespace standin

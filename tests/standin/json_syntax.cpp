/*
 * Finds where the first JSON value of a configuration text ends, and reports syntax errors in the
 * core decoder's wording. read_first_value first blanks comments with blank_comments, which keeps
 * every byte offset, and then runs a Scanner over the result. The Scanner only checks bytes and
 * advances; it builds no value. Failures travel as exceptions: SyntaxError carries a message and
 * an offset that read_first_value turns into a row and column of the original text, and
 * UnexpectedEnd becomes "unexpected EOF". The accepted prefix then passes through
 * replace_lone_surrogates.
 */
#include "json_syntax.h"

#include "text.h"

namespace standin {

namespace {

struct SyntaxError {
    std::string message;
    std::size_t offset;  // bytes read up to and including the offending one
};
// Thrown whenever the scanner needs a byte past the end, whatever construct it is inside, so an
// input cut short anywhere gives the same error.
struct UnexpectedEnd {};

// Comments become blanks of the same length, so that rows and columns stay those of the file.
std::string blank_comments(std::string_view in) {
    // Starts as a copy, so only comment bytes change and the length stays that of the input.
    std::string out(in);
    std::size_t i = 0;
    // Line breaks inside a comment are kept so that the row count of an error stays right.
    auto blank = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to; ++k)
            if (out[k] != '\n' && out[k] != '\r') out[k] = ' ';
    };
    while (i < in.size()) {
        char c = in[i];
        if (c == '"') {
            ++i;
            while (i < in.size() && in[i] != '"') i += in[i] == '\\' ? 2 : 1;
            ++i;
        } else if (c == '#' || (c == '/' && i + 1 < in.size() && in[i + 1] == '/')) {
            std::size_t start = i;
            while (i < in.size() && in[i] != '\n' && in[i] != '\r') ++i;
            blank(start, i);
        } else if (c == '/' && i + 1 < in.size() && in[i + 1] == '*') {
            std::size_t start = i;
            i += 2;
            while (i + 1 < in.size() && !(in[i] == '*' && in[i + 1] == '/')) ++i;
            i = i + 1 < in.size() ? i + 2 : in.size();
            blank(start, i);
        } else {
            ++i;
        }
    }
    return out;
}

class Scanner {
  public:
    explicit Scanner(std::string_view s) : s_(s) {}

    // Returns the index just past the first value. Leading white space falls inside the prefix,
    // and text after the value is never looked at.
    std::size_t value_end() {
        skip_space();
        value(0);
        return i_;
    }

  private:
    static bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // The offset i_ + 1 makes the column count the offending byte itself.
    [[noreturn]] void fail(const std::string& context) {
        throw SyntaxError{
            "invalid character " + go_quote_char((unsigned char)s_[i_]) + " " + context, i_ + 1};
    }
    char peek() {
        if (i_ >= s_.size()) throw UnexpectedEnd{};
        return s_[i_];
    }
    void skip_space() {
        while (i_ < s_.size() && space(s_[i_])) ++i_;
    }

    void value(int depth) {
        skip_space();
        char c = peek();
        if (c == '{' || c == '[') {
            // Depth counts open brackets, and value(0) sees the first one, so 10000 nested
            // brackets pass and the 10001st fails.
            if (depth >= 10000) fail("exceeded max depth");
            c == '{' ? object(depth + 1) : array(depth + 1);
        } else if (c == '"') {
            string();
        } else if (c == '-' || digit(c)) {
            number();
        } else if (c == 't') {
            literal("true");
        } else if (c == 'f') {
            literal("false");
        } else if (c == 'n') {
            literal("null");
        } else {
            fail("looking for beginning of value");
        }
    }

    void object(int depth) {
        // i_ is on the '{' that value() saw. Only an empty object may close at once, so a trailing
        // comma as in {"a":1,} fails at the key check.
        ++i_;
        skip_space();
        if (peek() == '}') {
            ++i_;
            return;
        }
        for (;;) {
            skip_space();
            if (peek() != '"') fail("looking for beginning of object key string");
            string();
            skip_space();
            if (peek() != ':') fail("after object key");
            ++i_;
            value(depth);
            skip_space();
            char c = peek();
            if (c == ',') {
                ++i_;
                continue;
            }
            if (c == '}') {
                ++i_;
                return;
            }
            fail("after object key:value pair");
        }
    }

    void array(int depth) {
        ++i_;
        skip_space();
        if (peek() == ']') {
            ++i_;
            return;
        }
        for (;;) {
            // A trailing comma as in [1,] reaches here and fails with "looking for beginning of
            // value".
            value(depth);
            skip_space();
            char c = peek();
            if (c == ',') {
                ++i_;
                continue;
            }
            if (c == ']') {
                ++i_;
                return;
            }
            fail("after array element");
        }
    }

    void string() {
        ++i_;
        for (;;) {
            unsigned char c = (unsigned char)peek();
            if (c == '"') {
                ++i_;
                return;
            }
            if (c == '\\') {
                ++i_;
                char e = peek();
                if (e == 'u') {
                    ++i_;
                    for (int k = 0; k < 4; ++k) {
                        char h = peek();
                        if (!(digit(h) || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F')))
                            fail("in \\u hexadecimal character escape");
                        ++i_;
                    }
                    continue;
                }
                if (std::string_view("bfnrt\\/\"").find(e) == std::string_view::npos)
                    fail("in string escape code");
                ++i_;
                continue;
            }
            // Control bytes below 0x20 must be escaped. Bytes 0x80 and up pass, since c is
            // unsigned.
            if (c < 0x20) fail("in string literal");
            ++i_;
        }
    }

    // A number ends at the first byte that cannot continue it; at the end of the input it is
    // complete, as the decoder sees it.
    void number() {
        if (s_[i_] == '-') {
            ++i_;
            // A lone "-" at the end of the input is unexpected EOF, not a syntax error.
            char c = peek();
            if (!digit(c)) fail("in numeric literal");
        }
        // A leading zero takes no more digits. In "01" the value ends after the 0, and the 1 is
        // trailing text that gets ignored.
        if (s_[i_] == '0') {
            ++i_;
        } else {
            while (i_ < s_.size() && digit(s_[i_])) ++i_;
        }
        if (i_ < s_.size() && s_[i_] == '.') {
            ++i_;
            if (!digit(peek())) fail("after decimal point in numeric literal");
            while (i_ < s_.size() && digit(s_[i_])) ++i_;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (peek() == '+' || peek() == '-') ++i_;
            if (!digit(peek())) fail("in exponent of numeric literal");
            while (i_ < s_.size() && digit(s_[i_])) ++i_;
        }
    }

    void literal(std::string_view word) {
        // The first letter was already matched by value(). A word cut off at the end, such as
        // "tru", gives unexpected EOF.
        ++i_;
        for (std::size_t k = 1; k < word.size(); ++k) {
            if (peek() != word[k])
                fail("in literal " + std::string(word) + " (expecting " +
                     go_quote_char((unsigned char)word[k]) + ")");
            ++i_;
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

// The core's decoder turns an unpaired surrogate escape into U+FFFD instead of refusing it.
std::string replace_lone_surrogates(const std::string& in) {
    auto escape_at = [&](std::size_t i, unsigned& value) {
        if (i + 6 > in.size() || in[i] != '\\' || in[i + 1] != 'u') return false;
        value = unsigned(std::stoul(in.substr(i + 2, 4), nullptr, 16));
        return true;
    };
    std::string out;
    bool in_string = false;
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        // Outside strings only a quote matters; the scanned text has no backslashes there.
        if (!in_string) {
            in_string = c == '"';
            out.push_back(c);
            continue;
        }
        if (c == '"') {
            in_string = false;
            out.push_back(c);
            continue;
        }
        unsigned first = 0, second = 0;
        if (c == '\\' && escape_at(i, first)) {
            bool high = first >= 0xd800 && first <= 0xdbff;
            bool low = first >= 0xdc00 && first <= 0xdfff;
            if (high && escape_at(i + 6, second) && second >= 0xdc00 && second <= 0xdfff) {
                out.append(in, i, 12);
                i += 11;
            } else if (high || low) {
                out += "\\ufffd";
                i += 5;
            } else {
                out.append(in, i, 6);
                i += 5;
            }
            continue;
        }
        // Other escapes are copied as two bytes, so an escaped quote or backslash is not taken as
        // the string's end or as the start of a new escape.
        if (c == '\\') {
            out.append(in, i, 2);
            ++i;
            continue;
        }
        out.push_back(c);
    }
    return out;
}

}  // namespace

JsonSyntax read_first_value(std::string_view content) {
    JsonSyntax out;
    std::string clean = blank_comments(content);
    // Only white space left after blanking means there is no value at all, which is reported as
    // "EOF" rather than "unexpected EOF".
    std::size_t first = clean.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        out.error = "EOF";
        return out;
    }
    try {
        Scanner scanner(clean);
        std::size_t end = scanner.value_end();
        out.value_text = replace_lone_surrogates(clean.substr(0, end));
        out.ok = true;
    } catch (const UnexpectedEnd&) {
        out.error = "unexpected EOF";
    } catch (const SyntaxError& e) {
        // Blanking kept every offset, so the error offset indexes the original content. The column
        // counts the bytes after the last newline, up to and including the offending one: "{\n  x"
        // fails at x with row 2, column 3.
        std::string_view prefix = content.substr(0, e.offset);
        std::size_t row = 1;
        for (char c : prefix)
            if (c == '\n') ++row;
        std::size_t last_nl = prefix.rfind('\n');
        std::size_t column =
            last_nl == std::string_view::npos ? prefix.size() : prefix.size() - last_nl - 1;
        out.error =
            e.message + ": row " + std::to_string(row) + ", column " + std::to_string(column);
    }
    return out;
}

}  // namespace standin

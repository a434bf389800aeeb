#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bolk::net {

// Lower-case name and trimmed value, one entry per distinct name, in order of arrival.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kMaxHeaderLines = 100;

// Reads the head of one response line by line, as libcurl hands the lines over (status line,
// header lines, the empty line). Interim 1xx heads are dropped; the head that ends is the one of
// the response that carries the body.
class ResponseHead {
  public:
    enum class Step { more, done, bad_status, too_many_headers };

    Step feed(std::string_view line);

    bool started() const { return started_; }
    bool complete() const { return complete_; }
    std::uint16_t status() const { return status_; }
    const std::string& status_line() const { return status_line_; }
    // Only names whose first value is acceptable: valid UTF-8 that, trimmed, holds nothing but
    // tab, space and visible ASCII.
    const HeaderList& headers() const { return accepted_; }
    const std::string* find(std::string_view lower_name) const;

  private:
    void finish();

    bool started_ = false;   // a status line was seen
    bool in_head_ = false;   // between a status line and its empty line
    bool complete_ = false;  // the final head has ended
    std::uint16_t status_ = 0;
    std::string status_line_;
    std::size_t lines_ = 0;
    std::vector<std::pair<std::string, std::string>> raw_;  // valid names, raw values
    HeaderList accepted_;
};

// Exposed for tests: the value rule above, returning false when the value is not acceptable.
bool accept_header_value(std::string_view raw, std::string* out);

}  // namespace bolk::net

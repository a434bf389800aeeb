#pragma once

#include <string>

#include "net/client_text.h"

namespace bolk::net {

// What is known about a transfer that libcurl ended with an error.
struct TransferFailure {
    int code = 0;            // CURLcode
    std::string message;     // libcurl's error buffer (may be empty)
    long os_errno = 0;       // the system error behind it, 0 when none
    bool connected = false;  // the connection (and TLS) was up
    bool head_started = false;
    bool head_complete = false;  // the failure happened while reading the body
};

// "<url>: <Kind>[: <detail>[: <cause>]]" for failures before the response head is complete, the
// reading error's own text (a time-out text for time-outs) for failures during the body.
std::string failure_text(const std::string& shown_url, const TransferFailure& f);

// "<system text> (os error N)".
std::string os_error_text(long err);

}  // namespace bolk::net

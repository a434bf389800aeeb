/*
 * Turns what is known about a failed libcurl transfer into the program's failure text.
 * failure_text first asks whether the response head was complete: failures while reading the body
 * get only their own message, and earlier ones get a kind chosen from the CURLcode and are
 * formatted by client_text. message_of prefers libcurl's error buffer over the code's fixed text.
 * cause_of adds the system error only when that buffer does not already quote it.
 */
#include "net/curl/failure_text.h"

#include <curl/curl.h>

#include <system_error>

namespace bolk::net {
namespace {

// Every code listed here is reported as "Connection Failed: TLS error".
bool is_tls_failure(int code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_USE_SSL_FAILED:
            return true;
        default:
            return false;
    }
}

std::string message_of(const TransferFailure& f) {
    // An empty error buffer falls back to libcurl's fixed text for the code.
    if (!f.message.empty()) return f.message;
    return curl_easy_strerror(static_cast<CURLcode>(f.code));
}

// The system's text when libcurl recorded one and did not already say it.
std::string cause_of(const TransferFailure& f) {
    if (f.os_errno == 0) return {};
    std::string os = os_error_text(f.os_errno);
    // The bare system text is searched for, without the "(os error N)" suffix, so a message that
    // already quotes it gets no repeated cause.
    return f.message.find(std::system_category().message(static_cast<int>(f.os_errno))) ==
                   std::string::npos
               ? os
               : std::string();
}

}  // namespace

std::string os_error_text(long err) {
    return std::system_category().message(static_cast<int>(err)) + " (os error " +
           std::to_string(err) + ")";
}

std::string failure_text(const std::string& url, const TransferFailure& f) {
    const auto code = static_cast<CURLcode>(f.code);
    if (f.head_complete) {
        // A reading error: no address, no kind, only what went wrong with the read.
        if (code == CURLE_OPERATION_TIMEDOUT) return kReadTimeoutText;
        std::string text = message_of(f);
        std::string cause = cause_of(f);
        return cause.empty() ? text : text + ": " + cause;
    }
    switch (code) {
        case CURLE_URL_MALFORMAT:
            return client_text(url, "Bad URL", message_of(f));
        case CURLE_UNSUPPORTED_PROTOCOL:  // schemes are checked before: here the status line
        case CURLE_WEIRD_SERVER_REPLY:
            // head_started tells whether the status line had already arrived, so the failure is
            // blamed on a header line or on the status line.
            return client_text(url, f.head_started ? "Bad Header" : "Bad Status", message_of(f));
        case CURLE_COULDNT_RESOLVE_HOST:
            return client_text(url, "Dns Failed", message_of(f));
        case CURLE_COULDNT_CONNECT:
            return client_text(url, "Connection Failed", "Connect error",
                               f.os_errno ? os_error_text(f.os_errno) : message_of(f));
        case CURLE_OPERATION_TIMEDOUT:
            // rfind at position 0 is a prefix test, so a time-out whose message starts with
            // "Resolving timed out" is reported as a DNS failure.
            if (f.message.rfind("Resolving timed out", 0) == 0)
                return client_text(url, "Dns Failed", f.message);
            // A time-out before the connection was up counts as a connect failure, and one after
            // it as a read time-out.
            if (!f.connected)
                return client_text(url, "Connection Failed", "Connect error", message_of(f));
            return client_text(url, "Network Error", kReadTimeoutText);
        default:
            break;
    }
    // Anything neither matched above nor a TLS code is a generic Network Error, with the system
    // cause added when it is new.
    if (is_tls_failure(f.code))
        return client_text(url, "Connection Failed", "TLS error", message_of(f));
    return client_text(url, "Network Error", message_of(f), cause_of(f));
}

}  // namespace bolk::net

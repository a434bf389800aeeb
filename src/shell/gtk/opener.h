#pragma once

#include <functional>
#include <string>

namespace bolk::shell {

// Hands `url` to the desktop's default handler for its scheme (the browser for web addresses)
// through GIO: no shell, no command line of ours. `done` gets "" on success or GIO's error text;
// it runs later on the main thread.
void open_with_default_handler(const std::string& url,
                               std::function<void(const std::string&)> done);

}  // namespace bolk::shell

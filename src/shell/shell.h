#pragma once

#include <functional>
#include <string>

#include "base/expected.h"
#include "shell/tray.h"

namespace bolk::shell {

// What the toolkit-free parts (the gate, the framework commands, the event registry, the tray
// menu, the setup step) may ask of the window toolkit. One backend implements it per platform
// (gtk/ here); everything else is shared. Every method runs on the main thread. Answers to the
// page's calls are not part of it: the transport puts a thread-safe `Responder` into each call.
class Shell {
  public:
    virtual ~Shell() = default;

    // Shows the window "main", un-minimises it and gives it the focus. Best effort.
    virtual void show_window() = 0;
    // Maximises the window, or restores it when it is maximised (where the window allows it).
    virtual void toggle_maximize() = 0;
    // Asks the application to exit with `code`: the exit clean-up stops the core (unless the
    // state is poisoned), the tray is removed and the process ends with `code`.
    virtual void quit(int code) = 0;
    // Runs `script` in the top frame of the page, answer ignored.
    virtual void run_script(const std::string& script) = 0;
    // Hands `url` to the desktop's default handler for its scheme; `done` gets "" on success or
    // the system's text, later, on the main thread.
    virtual void open_url(const std::string& url, std::function<void(const std::string&)> done) = 0;
    // Puts the tray icon up; it stays until the exit clean-up.
    virtual Expected<bool> show_tray(tray::TrayIconOptions options) = 0;
};

}  // namespace bolk::shell

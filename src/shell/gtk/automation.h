#pragma once

#include "shell/gtk/app.h"

namespace bolk::shell {

// The test-only command-line flag that lets the WebDriver service drive the real program.
inline constexpr const char* AUTOMATION_FLAG = "--automation";

// Whether argv holds the flag.
bool automation_requested(int argc, char** argv);

// Outside automation runs, the program ignores the variables that make WebKit open an inspector
// or automation port: nobody may drive or inspect a user's running client from outside.
void forget_inspector_environment();

// Lets the WebDriver service start a session on `context`; the session's browsing context is
// the window's own webview.
void allow_automation(ShellApp& app, WebKitWebContext* context);

}  // namespace bolk::shell

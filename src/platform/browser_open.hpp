#pragma once
// Desktop hand-offs: opening the user's browser, and the console window.

#include <string>

namespace bc {

// Opens `url` in the user's default browser through xdg-open when it is installed.
// Returns at once; every failure is ignored.
void open_in_browser(const std::string& url);

// The program runs in a terminal or as a service here: there is no console window to
// minimise, so this does nothing.
void minimize_console();

}  // namespace bc

#pragma once
// The program's start-up and its HTTP server.

namespace bc {

// The process main: runs run_server on a multi-threaded runtime until it returns.
// Returns the process exit status.
int program_entry();

// Loads the settings, binds the listener (or hands over to a copy already running on that
// address), prepares the storage folder and config.json, prints the banner and serves HTTP
// until serving fails. Blocks the calling thread for the life of the server.
void run_server();

}  // namespace bc

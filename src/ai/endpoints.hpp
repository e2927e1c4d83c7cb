#pragma once
// Addresses of the outside AI and transcription services.
//
// Each service has its public host; an environment variable gives another base address
// (scheme, host, port and an optional path prefix), which is how tests reach loopback
// stand-ins. Read on every call; any thread, as long as the environment is not changed
// at the same time.

#include <string>
#include <string_view>

namespace bc {

// BRAMBLECOVE_ANTHROPIC_URL, else https://api.anthropic.com
std::string anthropic_base_url();
// BRAMBLECOVE_DEEPGRAM_URL, else https://api.deepgram.com
std::string deepgram_base_url();
// BRAMBLECOVE_OPENAI_URL, else https://api.openai.com
std::string openai_base_url();

// `base` (trailing "/" dropped) followed by `path_and_query`, which starts with "/".
std::string join_url(std::string_view base, std::string_view path_and_query);

}  // namespace bc

#pragma once
// Our helper executables (bramblecove-pdftext, bramblecove-thumbnail): libraries that can
// crash, hang or abort on a hostile file read it in a child process of their own, under
// limits, so that the fault ends only that work.
//
// A helper answers on its standard output:
//
//   its magic line                      once
//   "P <n>\n" and then n bytes          for each part of the answer, in order
//   "E\n"                               once, after the last part: the reply is complete
//
// A reply without its end line (the helper crashed, was killed or cut off) counts as
// no reply at all. The helpers include this header for the inline writers only and link
// none of this library.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bc {

inline constexpr std::string_view HELPER_REPLY_END = "E\n";

// Appends one part of a reply to `out`.
inline void append_reply_part(std::string& out, std::string_view part) {
  out.append("P ");
  out.append(std::to_string(part.size()));
  out.push_back('\n');
  out.append(part);
}

// The parts of a complete reply that starts with `magic`; nullopt when `reply` is not
// exactly one. The views point into `reply`.
std::optional<std::vector<std::string_view>> parse_helper_reply(std::string_view reply,
                                                                std::string_view magic);

// The helper program `name`: the path in the environment variable `env_var` when set and
// not empty, else `name` beside the running executable.
std::filesystem::path helper_path(std::string_view name, const char* env_var);

struct HelperRun {
  std::vector<std::string> argv;  // argv[0] is the helper's path
  int input_fd = -1;              // handed to the helper as its standard input; not closed
  std::string_view magic;         // of the reply
  std::size_t reply_limit = 0;    // bytes of standard output kept
  std::chrono::milliseconds timeout{0};
  unsigned cpu_seconds = 0;
  std::uint64_t memory_limit_bytes = 0;  // address space; not applied in sanitized builds
};

// Runs the helper to its end and answers the parts of its reply. nullopt when the
// helper could not start, failed, crashed, ran out of time or memory, or answered
// anything but a complete reply. Blocks for as long as the helper runs; thread-safe.
std::optional<std::vector<std::string>> run_helper(const HelperRun& run);

}  // namespace bc

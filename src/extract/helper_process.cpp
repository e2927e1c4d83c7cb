/*
 * Runs a helper as a limited child process fed from a descriptor and turns its captured output
 * into parts: run_helper builds the process spec and waits, then parse_helper_reply accepts only
 * the magic, length-prefixed parts and the end line.
 */
#include "extract/helper_process.hpp"

#include <charconv>

#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define BC_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BC_ASAN 1
#endif
#endif

namespace bc {

std::optional<std::vector<std::string_view>> parse_helper_reply(std::string_view reply,
                                                                std::string_view magic) {
  if (!reply.starts_with(magic)) return std::nullopt;
  reply.remove_prefix(magic.size());
  std::vector<std::string_view> parts;
  while (reply.starts_with("P ")) {
    reply.remove_prefix(2);
    std::size_t len = 0;
    const auto [end, ec] = std::from_chars(reply.data(), reply.data() + reply.size(), len);
    // The length must be digits directly followed by a newline; no digits, text ending right after
    // the number, or any other byte after it rejects the whole reply.
    if (ec != std::errc() || end == reply.data() || end == reply.data() + reply.size() || *end != '\n')
      return std::nullopt;
    reply.remove_prefix(static_cast<std::size_t>(end - reply.data()) + 1);
    if (len > reply.size()) return std::nullopt;
    parts.push_back(reply.substr(0, len));
    reply.remove_prefix(len);
  }
  // Anything after the last part other than exactly the end line, such as extra bytes or a reply
  // cut off partway, rejects it.
  if (reply != HELPER_REPLY_END) return std::nullopt;
  return parts;
}

std::filesystem::path helper_path(std::string_view name, const char* env_var) {
  if (auto env = env_get(env_var); env && !env->empty()) return *env;
  if (auto dir = exe_dir()) return *dir / name;
  return std::filesystem::path(name);
}

std::optional<std::vector<std::string>> run_helper(const HelperRun& run) {
  if (run.input_fd < 0) return std::nullopt;
  ProcessSpec spec;
  spec.argv = run.argv;
  spec.capture_stdout = true;
  spec.stdout_limit = run.reply_limit;
  spec.timeout = run.timeout;
  spec.pass_fds = {{run.input_fd, 0}};
  spec.cpu_limit_seconds = run.cpu_seconds;
#ifndef BC_ASAN
  // An address-sanitized helper reserves far more address space than any such limit.
  spec.memory_limit_bytes = run.memory_limit_bytes;
#endif
  auto result = run_process(spec);
  if (!result || !result->success()) return std::nullopt;
  auto parts = parse_helper_reply(result->out, run.magic);
  if (!parts) return std::nullopt;
  // The views point into result->out, which ends with this function, so each part is copied into
  // an owned string.
  return std::vector<std::string>(parts->begin(), parts->end());
}

}  // namespace bc

/*
 * Reads a process's memory figures from its /proc status file, in bytes.
 */
#include "support/process_memory.hpp"

#include <string>
#include <string_view>

#include "platform/fs.hpp"

namespace bc::test {
namespace {

std::uint64_t status_kib(pid_t pid, std::string_view field) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status").value_or("");
  const std::size_t at = status.find(field);
  if (at == std::string::npos) return 0;
  // stoull skips the spaces after the field name, so "VmRSS:   1234 kB" gives 1234 * 1024 =
  // 1263616; an unreadable file reads as empty and gives 0.
  return std::stoull(status.substr(at + field.size())) * 1024;
}

}  // namespace

std::uint64_t resident_bytes(pid_t pid) { return status_kib(pid, "VmRSS:"); }

std::uint64_t peak_resident_bytes(pid_t pid) { return status_kib(pid, "VmHWM:"); }

}  // namespace bc::test

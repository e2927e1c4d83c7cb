#include "config/tools.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/platform_name.hpp"
#include "platform/process.hpp"
#include "config/config.hpp"

namespace fs = std::filesystem;

namespace bc {
std::optional<fs::path> find_tool_in(std::string_view name, const fs::path& beside,
                                     const std::optional<std::string>& path_var) {
  // A name with a separator would search outside the folders.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return std::nullopt;
  const std::string file = program_file_name(name);
  if (fs::path p = beside / file; is_executable_file(p)) return p;
  if (!path_var) return std::nullopt;
  return find_in_dirs(file, *path_var);
}

std::optional<fs::path> find_tool(std::string_view name) {
  // Only an absent PATH ends the search: folder names are bytes here, whether or not
  // they read as UTF-8.
  const char* path_var = std::getenv("PATH");
  return find_tool_in(name, exe_dir_or_dot(), path_var ? std::optional<std::string>(path_var) : std::nullopt);
}

ProcessSpec& quiet_command(ProcessSpec& spec) {
  spec.capture_stdout = false;
  std::erase_if(spec.pass_fds,
                [](const std::pair<int, int>& fd) { return fd.second >= 0 && fd.second <= 2; });
  return spec;
}

}  // namespace bc

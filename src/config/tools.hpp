#pragma once
// External programs: finding one (ffmpeg, ffprobe, a browser) and preparing a child
// process so that it shows nothing. Stateless; any thread.

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/process.hpp"

namespace bc {

// The path of the program `name` (a bare name such as "ffmpeg"): beside the executable
// first, then in each folder of PATH in order. Only an executable regular file counts
// (links followed; a folder of that name is skipped). nullopt when none is found, also
// when PATH is unset. Searched afresh on every call.
std::optional<std::filesystem::path> find_tool(std::string_view name);

// The same search with the folder beside the executable and the PATH value given
// (nullopt: PATH unset). Empty PATH entries are skipped, not read as the current folder.
std::optional<std::filesystem::path> find_tool_in(std::string_view name, const std::filesystem::path& beside,
                                                  const std::optional<std::string>& path_var);

// Makes `spec` a quiet child: its standard input, output and error are the null device
// (standard output no longer captured; descriptors handed down as 0, 1 or 2 dropped).
// Children always run in a process group of their own. Returns `spec`.
ProcessSpec& quiet_command(ProcessSpec& spec);

}  // namespace bc

#pragma once
// Whole-file reads whose failure is the operating system's own error text, for messages
// that name no path. Any thread.

#include <filesystem>
#include <string>

#include "platform/error.hpp"

namespace bc {

// The file's bytes, or the error text of the failing call ("No such file or directory").
Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace bc

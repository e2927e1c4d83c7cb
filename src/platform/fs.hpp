#pragma once
// Whole-file reads and writes. Safe from any thread; no locking of their own.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace bc {

// Reads the whole file. The error names the file.
Result<std::string> read_file(const std::filesystem::path& path);

// Writes `data` to `path` in place (created or truncated), with permissions `mode`
// for a new file.
Result<void> write_file(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644);

// Writes `data` to `tmp` (created with `mode`, flushed to disk) and then renames it over
// `path`, so readers see the old file or the new one, never a part.
Result<void> replace_file(const std::filesystem::path& path, const std::filesystem::path& tmp,
                          std::string_view data, mode_t mode = 0644);

}  // namespace bc

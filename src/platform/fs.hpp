#pragma once
// Opening stored files, whole-file reads and durable whole-file writes. Safe from any
// thread; no locking of their own.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/unique_fd.hpp"

namespace bc {

// How open_regular treats a symbolic link as the last component of the path.
enum class Links { follow, refuse };

// The one way to open a stored file for reading. Opens without blocking (a FIFO of that
// name would otherwise hold the caller until someone writes to it), checks on the open
// descriptor that it is a regular file, so nothing can be swapped in between a check and
// the open, then makes the descriptor blocking again for ordinary reads. Anything but a
// regular file fails as "<path>: Not a regular file" (or the open's own error).
Result<UniqueFd> open_regular(const std::filesystem::path& path, Links links = Links::follow);

// As open_regular, with the failure as the error number of the failing call, or
// NOT_REGULAR for anything but a regular file (a folder gives EISDIR).
inline constexpr int NOT_REGULAR = -1;
std::expected<UniqueFd, int> open_regular_errno(const std::filesystem::path& path,
                                                Links links = Links::follow);

// The whole of a regular file (opened by open_regular). The error names the file; a file
// longer than `max_bytes` fails as "<path>: File too large".
Result<std::string> read_file(const std::filesystem::path& path,
                              std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());

// As read_file, with the operating system's own text as the error ("No such file or
// directory") for messages that name no path.
Result<std::string> read_file_plain_error(const std::filesystem::path& path);

// Replaces `path` with `data` durably: the bytes go to a temporary file of a name no other
// writer uses ("<name>.tmp-<pid>-<n>" in the same folder), created with `mode`, flushed to
// disk, then renamed over `path`. Readers see the old file or the new one, never a part;
// on any failure the old file stays whole and the temporary file is removed. The error
// names the file and the cause.
Result<void> write_file(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644);

// As write_file, with the bytes written by `fill` to the temporary file's descriptor (open
// for reading and writing, at offset 0); `fill` failing fails the whole write. Gives back
// the descriptor, which then names `path`.
Result<UniqueFd> write_file_with(const std::filesystem::path& path,
                                 const std::function<Result<void>(int fd)>& fill, mode_t mode = 0644);

}  // namespace bc

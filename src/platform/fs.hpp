#pragma once
// Opening stored files, whole-file reads and durable whole-file writes. Safe from any
// thread; no locking of their own.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Flushes a folder's own entries (names made, removed or renamed in it) to the disk.
Result<void> sync_dir(const std::filesystem::path& dir);

// True when `path` is a folder (links followed).
bool is_folder(const std::filesystem::path& path);

// The names in the folder `dir` (without "." and ".."), in the order the file system lists
// them; the error number of the failing call when it cannot be listed.
std::expected<std::vector<std::string>, int> folder_names(const std::filesystem::path& dir);

// Makes `dir` and any missing parents, each new folder's name flushed in its parent and
// the new folder itself flushed, so that a power cut cannot lose a folder that files
// were then written into. An existing folder is fine. The error names the folder.
Result<void> make_dirs_durable(const std::filesystem::path& dir);

// The file a replacement pushed out of `path`, kept until the change it belongs to either
// holds (release) or is undone (put_back): a link of the old file named as its old copy
// ("<name>.old-<owner>-<n>"), or, where there was no old file and the replacement was
// asked to mark it, an empty file named as its mark ("<name>.new-<owner>-<n>"), so that
// what a killed change leaves can be undone from the disk alone. Dropping it releases it.
// Not thread-safe; owned by one writer.
class KeptFile {
 public:
  KeptFile() = default;
  KeptFile(std::filesystem::path path, std::filesystem::path kept, bool had_old)
      : path_(std::move(path)), kept_(std::move(kept)), had_old_(had_old), armed_(true) {}
  KeptFile(KeptFile&& o) noexcept;
  KeptFile& operator=(KeptFile&& o) noexcept;
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;
  ~KeptFile() { (void)release(); }

  // Puts the old file back at `path` (or removes the new one where there was no old
  // file, with its mark) and flushes the folder. Nothing to do once released.
  Result<void> put_back();
  // The old copy (or the mark) goes for good. Errors name it; it then stays, and this
  // counts as released all the same.
  Result<void> release();

  // Leaves the old copy (or the mark) and the new file as they are, for a repair from the
  // disk: after a put_back that failed.
  void forget() { armed_ = false; }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_, kept_;  // kept_ empty: no old file and no mark
  bool had_old_ = false;
  bool armed_ = false;
};

// Replaces `path` with `data` durably: the bytes go to a temporary file of a name no other
// writer uses ("<name>.tmp-<owner>-<n>" in the same folder, <owner> this process's token,
// platform/owner_lock.hpp), created with `mode` and flushed to disk, the old file is kept
// as its old copy (where there is none and `mark_new`, its mark is made), the temporary
// file is renamed over `path` and the folder is flushed. Readers see the old file or the
// new one, never a part. On any failure the old file is back in place, nothing of the
// attempt is left and the error names the file and the cause.
Result<KeptFile> replace_file(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644,
                              bool mark_new = false);

// As replace_file, with the old file let go at once.
Result<void> write_file(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644);

// As write_file, with the bytes written by `fill` to the temporary file's descriptor (open
// for reading and writing, at offset 0); `fill` failing fails the whole write. Gives back
// the descriptor, which then names `path`. `left`, when given, is set when a file of the
// write could not be removed (an old copy, or the temporary file of a failed write).
Result<UniqueFd> write_file_with(const std::filesystem::path& path,
                                 const std::function<Result<void>(int fd)>& fill, mode_t mode = 0644,
                                 bool* left = nullptr);

// Copies what is left of `from` (from its current offset) to `to` at its offset, in the
// kernel where it can (copy_file_range) and through a buffer where it cannot. Errors name
// `to_path`.
Result<void> copy_all(int from, int to, const std::filesystem::path& to_path);

// What the name of a file that a writer leaves beside `target` says.
struct WriterFile {
  enum class Kind { temporary, old_copy, new_mark } kind;
  std::string target;  // the name of the file it stands beside
  std::string owner;   // a token or, in the names of older versions, a process id
  unsigned long n = 0;
};

// The parts of `name` when it is "<target>.tmp-<owner>-<n>", "<target>.old-<owner>-<n>" or
// "<target>.new-<owner>-<n>" (an older version named old copies as temporaries too).
std::optional<WriterFile> parse_writer_file(std::string_view name);

}  // namespace bc

#pragma once
// Telling the files of a running writer from those of one that is gone. Every file a
// writer leaves while it works (a change's record, a temporary file, an old copy kept
// aside, an upload part) carries its owner's name: this process's token, fixed for its
// life and never used by another process, or, in files an older version left, a decimal
// process id. A process holds an advisory lock (flock) on "<dir>/.owners/<token>" for as
// long as it may write under `dir`; the lock goes with the process, whatever ends it, and
// survives no reboot, so a free or missing lock names a writer that is gone even where
// process ids repeat (after a reboot, or as the first process of a container).
//
// Safe from any thread.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/unique_fd.hpp"

namespace bc {

// This process's token: "w" and 16 lowercase hex digits.
const std::string& own_token();

// True when `s` is a token or a decimal process id (1 to 9 digits): what names an owner.
bool is_owner_name(std::string_view s);

// The lock of this process in "<dir>/.owners", held until this is dropped; dropping it
// removes the lock's file. The file is locked before its name appears, so no other
// process ever finds it free while this one holds it. Owned by one thread at a time.
class OwnerLock {
 public:
  OwnerLock() = default;
  OwnerLock(OwnerLock&& o) noexcept = default;
  OwnerLock& operator=(OwnerLock&& o) noexcept;
  OwnerLock(const OwnerLock&) = delete;
  OwnerLock& operator=(const OwnerLock&) = delete;
  ~OwnerLock();

  // Creates ".owners" in `dir` when missing and locks this process's file there; the
  // files of owners that are gone are removed on the way. Errors name the file.
  static Result<OwnerLock> hold(const std::filesystem::path& dir);

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
};

// Where the writer `owner` of files under `dir` stands.
enum class OwnerState { own, live, gone };

// `owner` as is_owner_name takes it. A token other than this process's is gone when its
// lock file in "<dir>/.owners" is missing or free. A process id names a file of an older
// version: gone when no such process runs or it is this process (which names its files
// by token). Anything the check cannot tell (an unreadable lock) counts as live.
OwnerState owner_state(const std::filesystem::path& dir, std::string_view owner);

// Removes from `dir` (not its subfolders) every temporary file and old copy of this
// process, for a writer that knows none of its writes there is under way (it holds the
// lock all of them are made under). False when one of them could not be removed.
bool remove_own_writer_files(const std::filesystem::path& dir);

}  // namespace bc

/*
 * Gives each process a random token and a lock file of that name under the folder's ".owners"
 * directory, held with an exclusive flock. Other processes can then tell from the disk whether the
 * writer of a leftover file still runs. owner_state and remove_own_writer_files judge the owners
 * named in writer files parsed by fs.cpp.
 */
#include "platform/owner_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/fs.hpp"
#include "platform/random.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;

fs::path owners_dir(const fs::path& dir) { return dir / ".owners"; }

bool is_token(std::string_view s) {
  // Matches make_token's form: 'w' and 16 lower-case hex digits, 17 bytes; the 18-byte buffer also
  // holds the terminating zero.
  if (s.size() != 17 || s[0] != 'w') return false;
  for (char c : s.substr(1))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string make_token() {
  char text[18];
  std::snprintf(text, sizeof text, "w%016llx", static_cast<unsigned long long>(random_u64()));
  return text;
}

// The process's identity, like its id: made once, before main, and never changed.
const std::string token = make_token();

// True when the lock file at `p` is missing or held by no process.
bool lock_free(const fs::path& p) {
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return errno == ENOENT;
  // A shared non-blocking lock fails while another descriptor holds the exclusive one. Any open
  // error but ENOENT also counts as held.
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) return false;
  ::flock(fd.get(), LOCK_UN);
  return true;
}

}  // namespace

const std::string& own_token() { return token; }

bool is_owner_name(std::string_view s) {
  if (is_token(s)) return true;
  // Otherwise, a process id of one to nine digits.
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

OwnerLock& OwnerLock::operator=(OwnerLock&& o) noexcept {
  if (this != &o) {
    if (fd_.get() >= 0) ::unlink(path_.c_str());
    path_ = std::move(o.path_);
    fd_ = std::move(o.fd_);
  }
  return *this;
}

OwnerLock::~OwnerLock() {
  if (fd_.get() >= 0) ::unlink(path_.c_str());
}

Result<OwnerLock> OwnerLock::hold(const fs::path& dir) {
  const fs::path owners = owners_dir(dir);
  if (::mkdir(owners.c_str(), 0755) != 0 && errno != EEXIST) return fail(owners.string() + ": " + std::strerror(errno));
  // Locked under a name no other process looks at, then given its own name.
  const fs::path staged = owners / ("." + token + ".new");
  OwnerLock out;
  out.fd_ = UniqueFd(::open(staged.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (out.fd_.get() < 0) return fail(staged.string() + ": " + std::strerror(errno));
  // Locking before the rename means the file is never seen under its token name unlocked, so
  // lock_free cannot take it for dead.
  if (::flock(out.fd_.get(), LOCK_EX | LOCK_NB) != 0 || ::rename(staged.c_str(), (owners / token).c_str()) != 0) {
    const int err = errno;
    ::unlink(staged.c_str());
    out.fd_ = UniqueFd();
    return fail(staged.string() + ": " + std::strerror(err));
  }
  out.path_ = owners / token;
  // Removes lock files of other tokens whose holders are gone; if the folder cannot be listed,
  // this step is skipped.
  for (const std::string& name : folder_names(owners).value_or(std::vector<std::string>{}))
    if (is_token(name) && name != token && lock_free(owners / name)) ::unlink((owners / name).c_str());
  return out;
}

bool remove_own_writer_files(const fs::path& dir) {
  bool removed = true;
  for (const std::string& name : folder_names(dir).value_or(std::vector<std::string>{}))
    if (auto w = parse_writer_file(name); w && w->owner == token)
      removed = (::unlink((dir / name).c_str()) == 0 || errno == ENOENT) && removed;
  return removed;
}

OwnerState owner_state(const fs::path& dir, std::string_view owner) {
  if (owner == token) return OwnerState::own;
  if (is_token(owner)) return lock_free(owners_dir(dir) / std::string(owner)) ? OwnerState::gone : OwnerState::live;
  if (!is_owner_name(owner)) return OwnerState::live;
  long pid = 0;
  for (char c : owner) pid = pid * 10 + (c - '0');
  // This process names its files by token, so a process-id name equal to its own id was left by an
  // earlier process.
  if (pid == ::getpid() || pid <= 0) return OwnerState::gone;
  // Only ESRCH counts as gone; EPERM means the process exists but cannot be signalled.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH ? OwnerState::gone : OwnerState::live;
}

}  // namespace bc

#include "store/trash.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>

#include "platform/fs.hpp"
#include "platform/utf8.hpp"
#include "store/item_change.hpp"
#include "store/index_read.hpp"
#include "store/index_write.hpp"
#include "store/items.hpp"
#include "text/json.hpp"
#include "text/unicode.hpp"

namespace bc {
namespace {

constexpr std::string_view NOT_RESTORABLE = "That item is not in the trash or already exists.";

bool exists_at_all(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// One rename that never replaces what is at `to`: a plain rename would silently swap an
// empty folder of that name for the moved one.
bool move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without RENAME_NOREPLACE: check, then rename.
  if (exists_at_all(to)) return false;
  return std::rename(from.c_str(), to.c_str()) == 0;
}

Json read_trashed_meta(const std::filesystem::path& dir) {
  auto bytes = read_file(dir / "meta.json", JsonLimits{}.max_bytes);
  if (!bytes || !is_valid_utf8(*bytes)) return Json::object();
  // No byte-order mark is skipped here, and the JSON parser would pass over one itself.
  if (bytes->starts_with("\xEF\xBB\xBF")) return Json::object();
  auto json = parse_json(*bytes);
  if (!json) return Json::object();
  return std::move(*json);
}

// Moves a whole folder and flushes both parents, so that a power cut after the reply
// cannot bring the old place back.
bool move_folder(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!move_no_replace(from, to)) return false;
  if (sync_dir(from.parent_path()) && sync_dir(to.parent_path())) return true;
  // Not known to be on the disk: back where it was, and the move counts as failed.
  if (move_no_replace(to, from)) {
    (void)sync_dir(from.parent_path());
    (void)sync_dir(to.parent_path());
  }
  return false;
}

// The trash reads when an item was trashed from its folder's own modification time (as
// list_trash does, of the name itself), which a rename leaves as it was; the time is on
// the disk before the reply.
bool stamp_folder(const std::filesystem::path& dir, const struct timespec& mtime) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
  return ::utimensat(AT_FDCWD, dir.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 && sync_dir(dir).has_value();
}

// The undo of a move whose own undo failed, for a later change to try again.
std::function<Result<void>()> move_back(std::filesystem::path from, std::filesystem::path to) {
  return [from = std::move(from), to = std::move(to)]() -> Result<void> {
    if (!is_folder(from) && is_folder(to)) return {};
    if (!move_folder(from, to)) return fail(from.string() + ": " + std::strerror(errno ? errno : EIO));
    return {};
  };
}

}  // namespace

Result<void> trash_item(const StoreLock& held, const std::filesystem::path& root, std::string_view id) {
  if (!item_exists(root, id)) return fail(std::string(ITEM_NOT_FOUND));
  const auto dir = item_dir(root, id, false);
  const std::filesystem::path trash = root / "trash";
  if (auto made = make_dirs_durable(trash); !made) return made;
  std::filesystem::path target = trash / std::string(id);
  if (exists_at_all(target))
    target = trash / (std::string(id) + "-" + local_time_text(std::time(nullptr), "%H%M%S"));
  auto change = ItemChange::begin(held.store(), root, id, ItemChange::Kind::trash);
  if (!change) return std::unexpected(change.error());
  struct stat before {};
  if (::lstat(dir->c_str(), &before) != 0) return fail(dir->string() + ": " + std::strerror(errno));
  // Stamped before the move, so that the trash never lists the folder with its old time.
  if (!stamp_folder(*dir, {0, UTIME_NOW}) || !move_folder(*dir, target)) {
    const int err = errno ? errno : EIO;
    if (!is_folder(*dir))
      change->undo_failed(move_back(target, *dir));
    else
      (void)stamp_folder(*dir, before.st_mtim);
    return fail(dir->string() + ": " + std::strerror(err));
  }
  if (auto removed = index_remove(held, root, id); !removed) {
    // The item stays where the index lists it; when it cannot be moved back, the change's
    // record has the next change put the index right.
    if (!move_folder(target, *dir)) {
      change->undo_failed(move_back(target, *dir));
      return removed;
    }
    (void)stamp_folder(*dir, before.st_mtim);
    change->done();
    return removed;
  }
  change->done();
  return {};
}

Result<void> restore_item(const StoreLock& held, const std::filesystem::path& root, std::string_view id) {
  if (!is_item_id(id)) return fail(std::string(NOT_RESTORABLE));
  const std::filesystem::path source = root / "trash" / std::string(id);
  auto dest = item_dir(root, id, false);
  if (!dest || !is_folder(source)) return fail(std::string(NOT_RESTORABLE));
  if (exists_at_all(*dest)) return fail(std::string(NOT_RESTORABLE));
  auto change = ItemChange::begin(held.store(), root, id, ItemChange::Kind::restore);
  if (!change) return std::unexpected(change.error());
  if (!move_folder(source, *dest)) {
    const int err = errno ? errno : EIO;
    if (!is_folder(source)) change->undo_failed(move_back(*dest, source));
    return fail(source.string() + ": " + std::strerror(err));
  }
  Result<void> indexed;
  if (auto meta = load_meta(root, id)) indexed = index_upsert(held, root, id, make_index_entry(*meta));
  if (!indexed) {
    if (!move_folder(*dest, source)) {
      change->undo_failed(move_back(*dest, source));
      return indexed;
    }
  }
  change->done();
  return indexed;
}

std::vector<TrashEntry> list_trash(const std::filesystem::path& root) {
  std::vector<TrashEntry> rows;
  const std::filesystem::path trash = root / "trash";
  const auto names = folder_names(trash);
  if (!names) return rows;
  for (const std::string& raw : *names) {
    const std::filesystem::path p = trash / raw;
    struct stat own {};
    if (::lstat(p.c_str(), &own) != 0 || !is_folder(p)) continue;
    const std::string name = lossy_utf8(raw);
    const Json meta = read_trashed_meta(p);
    const auto member = [&](const char* key) -> const Json* {
      if (!meta.is_object()) return nullptr;
      auto it = meta.find(key);
      return it == meta.end() ? nullptr : &*it;
    };
    Json row = Json::object();
    row["id"] = name;
    const Json* title = member("title");
    row["title"] = title ? *title : Json(name);
    const Json* type = member("type");
    row["type"] = type ? *type : Json("");
    const Json* created = member("created");
    row["created"] = created ? *created : Json("");
    row["trashed"] = local_stamp(own.st_mtim.tv_sec);
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(), cmp_trashed_newest);
  return rows;
}

bool cmp_trashed_newest(const Json& a, const Json& b) {
  return value_field_str(a, "trashed") > value_field_str(b, "trashed");
}

}  // namespace bc

#include "store/item_change.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>

#include "platform/owner_lock.hpp"
#include "platform/random.hpp"
#include "store/index_read.hpp"
#include "store/index_write.hpp"
#include "store/items.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;

constexpr const char* KIND_NAMES[] = {"create", "update", "trash", "restore"};

fs::path changes_dir(const fs::path& root) { return root / ".changes"; }

std::string describe(const fs::path& p, int err) { return p.string() + ": " + std::strerror(err); }

struct Record {
  ItemChange::Kind kind;
  std::string id;
  std::string owner;
};

// "<kind>-<id>-<owner>"; nullopt for any other name.
std::optional<Record> parse_record(std::string_view name) {
  for (std::size_t k = 0; k < std::size(KIND_NAMES); ++k) {
    const std::string_view kind = KIND_NAMES[k];
    if (!name.starts_with(kind) || name.size() <= kind.size() || name[kind.size()] != '-') continue;
    std::string_view rest = name.substr(kind.size() + 1);
    const std::size_t dash = rest.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view id = rest.substr(0, dash), owner = rest.substr(dash + 1);
    if (!is_item_id(id) || !is_owner_name(owner)) return std::nullopt;
    return Record{static_cast<ItemChange::Kind>(k), std::string(id), std::string(owner)};
  }
  return std::nullopt;
}

// The names in `dir`; none when it cannot be listed (its repair waits for the next start).
std::vector<std::string> names_in(const fs::path& dir) { return folder_names(dir).value_or(std::vector<std::string>{}); }

// The owner in the name of an upload part in root/.incoming ("up-<owner>-<hex>").
std::optional<std::string_view> upload_part_owner(std::string_view name) {
  if (!name.starts_with("up-")) return std::nullopt;
  name.remove_prefix(3);
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || !is_owner_name(name.substr(0, dash))) return std::nullopt;
  return name.substr(0, dash);
}

// Makes the index entry of `id` say what its folder says: the entry of its meta.json, or
// none when there is no readable one.
Result<void> reconcile_entry(const StoreLock& held, const fs::path& root, const std::string& id) {
  std::optional<Json> meta = item_exists(root, id) ? load_meta(root, id) : std::nullopt;
  const auto snap = load_index_shared(held.store(), root);
  const auto pos = snap->find(id);
  if (!meta) return pos ? index_remove(held, root, id) : Result<void>{};
  Json entry = make_index_entry(*meta);
  if (pos && snap->entry(*pos) == entry) return {};
  return index_upsert(held, root, id, std::move(entry));
}

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat x {}, y {};
  return ::lstat(a.c_str(), &x) == 0 && ::lstat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// Applies the rule of the header to the files of `owner`'s change in the item folder
// `dir`: finished (`forward`) or undone. What is left of the change's temporary files goes
// either way.
Result<void> settle_files(const fs::path& dir, const std::string& owner, std::optional<bool> forward) {
  auto names = folder_names(dir);
  if (!names) return fail(describe(dir, names.error()));
  std::vector<std::pair<WriterFile, std::string>> own;
  for (const std::string& name : *names)
    if (auto w = parse_writer_file(name); w && w->owner == owner) own.emplace_back(std::move(*w), name);
  if (own.empty()) return {};
  if (!forward) {
    forward = false;
    for (const auto& [w, name] : own)
      if (w.kind == WriterFile::Kind::old_copy && w.target == "meta.json" && !same_file(dir / name, dir / w.target))
        forward = true;
  }
  // Newest first, so that a file replaced twice ends as it was before the first time.
  std::sort(own.begin(), own.end(), [](const auto& a, const auto& b) { return a.first.n > b.first.n; });
  for (const auto& [w, name] : own) {
    const fs::path p = dir / name, target = dir / w.target;
    int rc = 0;
    if (w.kind == WriterFile::Kind::old_copy && !*forward) {
      // Still the same file (cut off before the new one was renamed in): rename would leave
      // both names.
      rc = same_file(p, target) ? ::unlink(p.c_str()) : ::rename(p.c_str(), target.c_str());
    } else {
      if (w.kind == WriterFile::Kind::new_mark && !*forward && ::unlink(target.c_str()) != 0 && errno != ENOENT)
        return fail(describe(target, errno));
      rc = ::unlink(p.c_str());
    }
    if (rc != 0 && errno != ENOENT) return fail(describe(p, errno));
  }
  return sync_dir(dir);
}

// Applies the rule of the header to the change recorded as `name` in root/.changes;
// `undo` when the change answered an error. The record goes once all of it holds.
Result<void> settle(const StoreLock& held, const fs::path& root, const Record& rec, const std::string& name,
                    bool undo) {
  const fs::path item = root / "items" / rec.id;
  if (is_folder(item)) {
    if (auto s = settle_files(item, rec.owner, undo ? std::optional<bool>(false) : std::nullopt); !s) return s;
    if (rec.kind == ItemChange::Kind::create && (undo || !load_meta(root, rec.id))) {
      std::error_code ec;
      fs::remove_all(item, ec);
      if (ec) return fail(item.string() + ": " + ec.message());
      if (auto s = sync_dir(root / "items"); !s) return s;
    }
  }
  if (auto r = reconcile_entry(held, root, rec.id); !r) return r;
  const fs::path record = changes_dir(root) / name;
  if (::unlink(record.c_str()) != 0 && errno != ENOENT) return fail(describe(record, errno));
  return sync_dir(changes_dir(root));
}

}  // namespace

Result<ItemChange> ItemChange::begin(ItemStore& store, const fs::path& root, std::string_view id, Kind kind) {
  if (!is_item_id(id)) return fail("Bad item id");
  const fs::path dir = changes_dir(root);
  if (auto made = make_dirs_durable(dir); !made) return std::unexpected(made.error());
  fs::path record = dir / (std::string(KIND_NAMES[static_cast<int>(kind)]) + "-" + std::string(id) + "-" + own_token());
  UniqueFd fd(::open(record.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) return fail(describe(record, errno));
  if (::close(fd.release()) != 0) {
    const int err = errno;
    ::unlink(record.c_str());
    return fail(describe(record, err));
  }
  // The record's name must be on the disk before anything it stands for is.
  if (auto synced = sync_dir(dir); !synced) {
    if (::unlink(record.c_str()) != 0) store.add_left_change({root, record.filename().string(), true, {}});
    return std::unexpected(synced.error());
  }
  return ItemChange(store, root, std::string(id), kind, std::move(record));
}

ItemChange::ItemChange(ItemChange&& o) noexcept
    : store_(o.store_),
      root_(std::move(o.root_)),
      id_(std::move(o.id_)),
      kind_(o.kind_),
      record_(std::exchange(o.record_, fs::path())),
      kept_(std::move(o.kept_)),
      undo_failed_(o.undo_failed_),
      move_back_(std::move(o.move_back_)) {}

ItemChange::~ItemChange() {
  if (record_.empty()) return;
  bool undone = !undo_failed_;
  for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
    // After one that failed, the rest stay for the undo from the disk, which needs them all.
    if (undone && it->put_back()) continue;
    it->forget();
    undone = false;
  }
  kept_.clear();
  if (kind_ == Kind::create) {
    const fs::path dir = root_ / "items" / id_;
    std::error_code ec;
    const bool made = fs::remove_all(dir, ec) > 0;
    undone = !ec && (!made || sync_dir(root_ / "items").has_value()) && undone;
  }
  if (undone && ::unlink(record_.c_str()) == 0) return;
  store_->add_left_change({root_, record_.filename().string(), true, std::move(move_back_)});
}

Result<void> ItemChange::write(const fs::path& file, std::string_view data) {
  // A new item's folder goes whole on an undo: its files need no marks.
  auto kept = replace_file(file, data, 0644, kind_ != Kind::create);
  if (!kept) return std::unexpected(kept.error());
  kept_.push_back(std::move(*kept));
  return {};
}

void ItemChange::done() {
  if (record_.empty()) return;
  // meta.json's old copy last: while it is there, the change is finished from the disk.
  bool released = true;
  for (const bool meta : {false, true})
    for (KeptFile& k : kept_) {
      if ((k.path().filename() == "meta.json") != meta) continue;
      if (released && k.release()) continue;
      k.forget();
      released = false;
    }
  kept_.clear();
  // A record whose removal a power cut undoes costs the next start one look at the item.
  if (!released || ::unlink(record_.c_str()) != 0)
    store_->add_left_change({root_, record_.filename().string(), false, {}});
  record_.clear();
}

Result<StoreLock> lock_for_change(ItemStore& store, const fs::path& root) {
  StoreLock held = store.lock();
  for (const ItemStore::LeftChange& left : store.left_changes(root)) {
    if (left.record.empty()) {
      // Under the store lock no write of index.json is under way.
      if (remove_own_writer_files(root)) store.drop_left_change(root, left.record);
      continue;
    }
    const auto rec = parse_record(left.record);
    if (rec) {
      struct stat st {};
      const fs::path record = changes_dir(root) / left.record;
      // Gone already: a start of another process on this folder dealt with it.
      if (::lstat(record.c_str(), &st) == 0) {
        Result<void> s = left.move_back ? left.move_back() : Result<void>{};
        if (s) s = settle(held, root, *rec, left.record, left.undo);
        if (!s) return fail(std::string(LEFT_CHANGE_FAILED) + s.error().message);
      }
    }
    store.drop_left_change(root, left.record);
  }
  return held;
}

void remove_stale_temporaries(const fs::path& dir, const fs::path& lock_dir) {
  for (const std::string& name : names_in(dir))
    if (auto w = parse_writer_file(name); w && owner_state(lock_dir, w->owner) == OwnerState::gone)
      ::unlink((dir / name).c_str());
}

Result<void> repair_changes(const StoreLock& held, const fs::path& root) {
  Result<void> out = held.store().hold_owner_lock(root);
  const fs::path dir = changes_dir(root);
  for (const std::string& name : names_in(dir)) {
    const auto rec = parse_record(name);
    if (!rec || owner_state(root, rec->owner) != OwnerState::gone) continue;
    if (auto s = settle(held, root, *rec, name, false); !s) out = s;
  }
  remove_stale_temporaries(root, root);
  const fs::path incoming = root / ".incoming";
  for (const std::string& name : names_in(incoming))
    if (auto owner = upload_part_owner(name); owner && owner_state(root, *owner) == OwnerState::gone)
      ::unlink((incoming / name).c_str());
  return out;
}

std::string upload_part_name() {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", random_u32());
  return "up-" + own_token() + "-" + hex;
}

void remove_own_upload_parts(const fs::path& root) {
  const fs::path incoming = root / ".incoming";
  for (const std::string& name : names_in(incoming))
    if (upload_part_owner(name) == own_token()) ::unlink((incoming / name).c_str());
}

Result<void> save_meta(const StoreLock& held, ItemChange& change, const std::filesystem::path& root,
                       Json& meta) {
  json_set(meta, "updated", now_stamp());
  const std::string id = json_str(meta, "id");
  auto dir = item_dir(root, id, true);
  if (!dir) return std::unexpected(dir.error());
  if (auto w = change.write(*dir / "meta.json", dump_pretty(meta)); !w) return w;
  return index_upsert(held, root, id, make_index_entry(meta));
}

}  // namespace bc

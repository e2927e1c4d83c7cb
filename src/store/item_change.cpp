#include "store/item_change.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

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
  long pid = 0;
};

// "<kind>-<id>-<pid>"; nullopt for any other name.
std::optional<Record> parse_record(std::string_view name) {
  for (std::size_t k = 0; k < std::size(KIND_NAMES); ++k) {
    const std::string_view kind = KIND_NAMES[k];
    if (!name.starts_with(kind) || name.size() <= kind.size() || name[kind.size()] != '-') continue;
    std::string_view rest = name.substr(kind.size() + 1);
    const std::size_t dash = rest.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view id = rest.substr(0, dash), pid = rest.substr(dash + 1);
    if (!is_item_id(id) || pid.empty() || pid.size() > 9) return std::nullopt;
    long value = 0;
    for (char c : pid) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    return Record{static_cast<ItemChange::Kind>(k), std::string(id), value};
  }
  return std::nullopt;
}

// The names in `dir`; none when it cannot be listed (its repair waits for the next start).
std::vector<std::string> names_in(const fs::path& dir) { return folder_names(dir).value_or(std::vector<std::string>{}); }

// The pid in the name of an upload part in root/.incoming ("up-<pid>-<hex>").
std::optional<long> upload_part_pid(std::string_view name) {
  if (!name.starts_with("up-")) return std::nullopt;
  name.remove_prefix(3);
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 9) return std::nullopt;
  long pid = 0;
  for (char c : name.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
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

}  // namespace

Result<ItemChange> ItemChange::begin(const fs::path& root, std::string_view id, Kind kind) {
  if (!is_item_id(id)) return fail("Bad item id");
  const fs::path dir = changes_dir(root);
  if (auto made = make_dirs_durable(dir); !made) return std::unexpected(made.error());
  fs::path record =
      dir / (std::string(KIND_NAMES[static_cast<int>(kind)]) + "-" + std::string(id) + "-" +
             std::to_string(::getpid()));
  UniqueFd fd(::open(record.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) return fail(describe(record, errno));
  if (::close(fd.release()) != 0) {
    const int err = errno;
    ::unlink(record.c_str());
    return fail(describe(record, err));
  }
  // The record's name must be on the disk before anything it stands for is.
  if (auto synced = sync_dir(dir); !synced) {
    ::unlink(record.c_str());
    return std::unexpected(synced.error());
  }
  return ItemChange(root, std::string(id), kind, std::move(record));
}

ItemChange::ItemChange(ItemChange&& o) noexcept
    : root_(std::move(o.root_)),
      id_(std::move(o.id_)),
      kind_(o.kind_),
      record_(std::exchange(o.record_, fs::path())),
      kept_(std::move(o.kept_)) {}

ItemChange::~ItemChange() {
  if (record_.empty()) return;
  bool undone = true;
  for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) undone = it->put_back().has_value() && undone;
  kept_.clear();
  if (kind_ == Kind::create) {
    const fs::path dir = root_ / "items" / id_;
    std::error_code ec;
    const bool made = fs::remove_all(dir, ec) > 0;
    undone = !ec && (!made || sync_dir(root_ / "items").has_value()) && undone;
  }
  // What could not be undone is left to the start's repair, which the record asks for.
  if (undone) ::unlink(record_.c_str());
}

Result<void> ItemChange::write(const fs::path& file, std::string_view data) {
  auto kept = replace_file(file, data);
  if (!kept) return std::unexpected(kept.error());
  kept_.push_back(std::move(*kept));
  return {};
}

void ItemChange::done() {
  if (record_.empty()) return;
  for (KeptFile& k : kept_) k.release();
  kept_.clear();
  // A record whose removal a power cut undoes costs the next start one look at the item.
  ::unlink(record_.c_str());
  record_.clear();
}

void remove_stale_temporaries(const fs::path& dir) {
  for (const std::string& name : names_in(dir)) {
    long pid = 0;
    if (temp_file_name(name, pid) && pid != ::getpid() && process_gone(pid)) ::unlink((dir / name).c_str());
  }
}

Result<void> repair_changes(const StoreLock& held, const fs::path& root) {
  Result<void> out;
  const fs::path dir = changes_dir(root);
  bool removed = false;
  for (const std::string& name : names_in(dir)) {
    const auto rec = parse_record(name);
    if (!rec) continue;
    if (rec->pid == ::getpid() || !process_gone(rec->pid)) continue;
    const fs::path item = root / "items" / rec->id;
    remove_stale_temporaries(item);
    if (rec->kind == ItemChange::Kind::create && is_folder(item) && !load_meta(root, rec->id)) {
      std::error_code ec;
      fs::remove_all(item, ec);
      if (ec) {
        out = fail(item.string() + ": " + ec.message());
        continue;
      }
      if (auto s = sync_dir(root / "items"); !s) {
        out = s;
        continue;
      }
    }
    if (auto r = reconcile_entry(held, root, rec->id); !r) {
      out = r;
      continue;
    }
    ::unlink((dir / name).c_str());
    removed = true;
  }
  if (removed) (void)sync_dir(dir);
  remove_stale_temporaries(root);
  const fs::path incoming = root / ".incoming";
  for (const std::string& name : names_in(incoming))
    if (auto pid = upload_part_pid(name); pid && *pid != ::getpid() && process_gone(*pid))
      ::unlink((incoming / name).c_str());
  return out;
}

void remove_own_upload_parts(const fs::path& root) {
  const fs::path incoming = root / ".incoming";
  for (const std::string& name : names_in(incoming))
    if (upload_part_pid(name) == ::getpid()) ::unlink((incoming / name).c_str());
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

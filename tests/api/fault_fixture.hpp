#pragma once
// The fault-injection shim (tests/support/fault_shim.cpp) as the API tests drive it, and
// the checks of a storage folder that every fault test makes.
//
// FaultShim makes a folder for the control file and the trace, gives the environment that
// preloads the shim into the started program, and rewrites the control file (the running
// program reads it again at its next call, so one server is swept without restarts).
//
// Example:
//   FaultShim shim;
//   options.env = shim.env();                        // before Program::start
//   shim.watch({p->storage, p->config_file.parent_path()});
//   shim.arm(FaultMode::fail, 3, EIO);               // the third counted call fails
//   ... one request ...
//   auto calls = shim.trace();                       // what the program did meanwhile

#include <fcntl.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/program_fixture.hpp"
#include "platform/fs.hpp"
#include "store/index_read.hpp"
#include "store/index_write.hpp"
#include "text/json.hpp"

namespace bc::test {

enum class FaultMode { count, fail, full, short_write, eintr, kill, dead };

inline const char* fault_mode_name(FaultMode m) {
  switch (m) {
    case FaultMode::count: return "count";
    case FaultMode::fail: return "fail";
    case FaultMode::full: return "full";
    case FaultMode::short_write: return "short";
    case FaultMode::eintr: return "eintr";
    case FaultMode::kill: return "kill";
    case FaultMode::dead: return "dead";
  }
  return "count";
}

// One counted call as the shim traced it.
struct TracedCall {
  long n = 0;            // its number since the control file last changed gen; 0 for a marker
  std::string call;      // "write", "fsync", "rename", ...; "MARK" for a line of the test's own
  std::string path;      // the path, or the fd's path
  std::string path2;     // the second path of rename and link
  bool dir = false;      // the fd is a folder (a folder flush)
  std::string result;    // "-1 EIO injected", "12", "12 short", "KILL", or the marker's text
  bool writes() const {
    return call == "write" || call == "pwrite" || call == "writev" || call == "copy_file_range" ||
           call == "sendfile";
  }
  bool removes() const { return call == "unlink" || call == "unlinkat" || call == "rmdir" || call == "remove"; }
  bool flush() const { return call == "fsync" || call == "fdatasync"; }
  bool injected() const { return result.find("injected") != std::string::npos || result == "KILL"; }
};

inline std::ostream& operator<<(std::ostream& o, const TracedCall& c) {
  o << '#' << c.n << ' ' << c.call << (c.dir ? "(dir)" : "") << ' ' << c.path;
  if (!c.path2.empty()) o << " -> " << c.path2;
  return o << " = " << c.result;
}

class FaultShim {
 public:
  FaultShim() : dir_(make_temp_dir("bc-fault-")) {}
  ~FaultShim() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  FaultShim(const FaultShim&) = delete;
  FaultShim& operator=(const FaultShim&) = delete;

  static std::string library() {
    const char* s = std::getenv("BC_FAULT_SHIM");
    return s ? s : "";
  }

  // The environment of a program that the shim acts in. The shim comes before the
  // sanitizer's runtime in the list of loaded libraries, which the runtime accepts only
  // when told not to check.
  std::vector<std::string> env() const {
    EXPECT_FALSE(library().empty()) << "BC_FAULT_SHIM is not set";
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asan_options = asan && *asan ? std::string(asan) + ":" : "";
    return {"LD_PRELOAD=" + library(), "BC_FAULT_CONTROL=" + control().string(),
            "BC_FAULT_EXE=" + Program::program_path(),
            "ASAN_OPTIONS=" + asan_options + "verify_asan_link_order=0"};
  }

  // The folders whose calls count from now on; canonical, as /proc/self/fd names them.
  void watch(const std::vector<fs::path>& folders) {
    prefixes_.clear();
    for (const auto& f : folders) {
      std::error_code ec;
      fs::create_directories(f, ec);
      prefixes_.push_back(fs::canonical(f, ec).string());
    }
    arm(FaultMode::count);
  }

  // Starts a new count with this mode acting on call `at`; the trace starts empty. With
  // `removals`, unlink, rmdir and remove count (and fail, and kill) too.
  void arm(FaultMode mode, long at = 0, int err = EIO, bool no_copy_file_range = false, bool removals = false) {
    std::error_code ec;
    fs::remove(trace_file(), ec);
    std::string text = "gen=" + std::to_string(++gen_) + "\nmode=" + fault_mode_name(mode) +
                       "\nat=" + std::to_string(at) + "\nerrno=" + std::to_string(err) +
                       "\ntrace=" + trace_file().string() +
                       "\nno_copy_file_range=" + (no_copy_file_range ? "1" : "0") +
                       "\nremovals=" + (removals ? "1" : "0") + "\n";
    for (const auto& p : prefixes_) text += "prefix=" + p + "\n";
    ASSERT_TRUE(write_file(control(), text));
  }

  // Stops counting and tracing (no folder is watched).
  void disarm() {
    prefixes_.clear();
    arm(FaultMode::count);
  }

  // A line of the test's own in the trace, after the calls so far (for example where the
  // reply came).
  void mark(const std::string& text) const {
    std::ofstream out(trace_file(), std::ios::app);
    out << "0\tMARK\t\t\t-\t" << text << "\n";
  }

  std::vector<TracedCall> trace() const {
    std::vector<TracedCall> out;
    std::ifstream in(trace_file());
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::stringstream ss(line);
      std::string field;
      while (std::getline(ss, field, '\t')) f.push_back(field);
      if (f.size() < 6) continue;
      TracedCall c;
      c.n = std::atol(f[0].c_str());
      c.call = f[1];
      c.path = f[2];
      c.path2 = f[3];
      c.dir = f[4] == "dir";
      c.result = f[5];
      out.push_back(std::move(c));
    }
    return out;
  }

  // The number of counted calls in the trace.
  long calls() const {
    long n = 0;
    for (const auto& c : trace()) n = std::max(n, c.n);
    return n;
  }

  // The call numbered `n` in the trace, if it was traced.
  std::optional<TracedCall> call(long n) const {
    for (auto& c : trace())
      if (c.n == n) return c;
    return std::nullopt;
  }

 private:
  fs::path control() const { return dir_ / "control"; }
  fs::path trace_file() const { return dir_ / "trace.log"; }

  fs::path dir_;
  std::vector<std::string> prefixes_;
  long gen_ = 0;
};

// What a user can see of a storage folder and its settings, to tell a change that is
// wholly there from none at all.
struct StoreState {
  std::map<std::string, std::string> items;  // item id -> its meta.json, compact
  std::map<std::string, std::map<std::string, std::string>> files;  // id -> file -> bytes
  std::set<std::string> trash;               // names of the trashed folders
  std::string config;                        // config.json as stored
  bool operator==(const StoreState&) const = default;
};

inline std::map<std::string, std::string> folder_files(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file())
      out[fs::relative(it->path(), dir).string()] = read_file(it->path()).value_or("<unreadable>");
  return out;
}

inline StoreState store_state(const fs::path& storage, const fs::path& config_file) {
  StoreState s;
  std::error_code ec;
  for (auto it = fs::directory_iterator(storage / "items", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string id = it->path().filename().string();
    if (auto text = read_file(it->path() / "meta.json"))
      if (auto meta = parse_json(*text)) s.items[id] = dump_compact(*meta);
    s.files[id] = folder_files(it->path());
  }
  for (auto it = fs::directory_iterator(storage / "trash", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    s.trash.insert(it->path().filename().string());
  s.config = read_file(config_file).value_or("");
  return s;
}

inline std::optional<Json> meta_of(const fs::path& storage, const std::string& id) {
  auto text = read_file(storage / "items" / id / "meta.json");
  if (!text) return std::nullopt;
  auto j = parse_json(*text);
  if (!j || !j->is_object()) return std::nullopt;
  return *j;
}

// Every rule a storage folder must keep after any change, failed or not: index.json lists
// exactly the items whose folders hold a readable meta.json, each entry as the program
// makes it of that record; no temporary file, no upload part, no item folder without its
// record. Returns what is broken, empty when nothing is.
inline std::vector<std::string> store_problems(const fs::path& storage, const fs::path& settings_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  std::map<std::string, Json> metas;
  for (auto it = fs::directory_iterator(storage / "items", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string id = it->path().filename().string();
    if (!it->is_directory()) continue;
    if (!fs::exists(it->path() / "meta.json")) {
      out.push_back("item folder without meta.json: " + id + " holding " +
                    std::to_string(folder_files(it->path()).size()) + " files");
      continue;
    }
    auto meta = meta_of(storage, id);
    if (!meta) {
      out.push_back("unreadable meta.json in " + id);
      continue;
    }
    if (json_str(*meta, "id") != id) out.push_back("meta.json of " + id + " names id " + json_str(*meta, "id"));
    metas[id] = *meta;
  }
  const auto index_text = read_file(storage / "index.json");
  std::optional<Json> index;
  if (index_text) index = parse_json(*index_text);
  if (!index_text && !metas.empty()) out.push_back("no index.json beside " + std::to_string(metas.size()) + " items");
  if (index_text && (!index || !index->is_object())) out.push_back("index.json does not parse as an object");
  if (index && index->is_object()) {
    for (const auto& [id, entry] : index->items()) {
      auto m = metas.find(id);
      if (m == metas.end()) {
        out.push_back("index.json lists " + id + ", which has no readable meta.json");
        continue;
      }
      const Json want = make_index_entry(m->second);
      if (dump_compact(entry) != dump_compact(want)) {
        std::string keys;
        for (const auto& [k, v] : want.items())
          if (!entry.is_object() || !entry.contains(k) || dump_compact(entry[k]) != dump_compact(v)) keys += " " + k;
        out.push_back("index entry of " + id + " differs from what its meta.json makes in:" +
                      (keys.empty() ? std::string(" the order or extra members") : keys));
      }
    }
    for (const auto& [id, meta] : metas)
      if (!index->contains(id)) out.push_back("index.json does not list " + id + ", whose meta.json is readable");
  }
  for (const fs::path& root : {storage, settings_dir})
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (parse_writer_file(it->path().filename().string()))
        out.push_back("temporary file or old copy left: " + it->path().string());
  // The owner lock of a process that is gone.
  for (const fs::path& root : {storage, settings_dir})
    for (auto it = fs::directory_iterator(root / ".owners", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      UniqueFd fd(::open(it->path().c_str(), O_RDONLY | O_CLOEXEC));
      if (fd.get() >= 0 && ::flock(fd.get(), LOCK_SH | LOCK_NB) == 0)
        out.push_back("owner lock of a process that is gone left: " + it->path().string());
    }
  for (auto it = fs::directory_iterator(storage / ".incoming", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    out.push_back("upload part left: " + it->path().string());
  // A record of a change in progress, once the change has answered, would have the next
  // start undo or redo a change that is over.
  for (auto it = fs::directory_iterator(storage / ".changes", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    out.push_back("change record left: " + it->path().filename().string());
  const auto config = read_file(settings_dir / "config.json");
  if (config && !parse_json(*config)) out.push_back("config.json does not parse");
  return out;
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += "\n  " + l;
  return s;
}

}  // namespace bc::test

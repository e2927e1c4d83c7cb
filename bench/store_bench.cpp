// Timings of the item store on a synthetic archive of 10,000 items.
//
//   store_bench --generate DIR [N]   writes the archive (N items, default 10000) into DIR;
//                                    the item files go out unflushed and one syncfs makes
//                                    them durable, so 100,000 items take minutes, not hours
//   store_bench DIR                  measures it; DIR is changed only by save_meta, trash
//                                    and restore, which put it back as it was
//
// Every figure is the median of several runs, next to references measured in the same run:
// the plain read of index.json and `grep -F -c -r` of the same term over the content files.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/write_all.hpp"
#include "store/facets.hpp"
#include "store/index_read.hpp"
#include "store/index_write.hpp"
#include "store/item_change.hpp"
#include "store/items.hpp"
#include "store/search.hpp"
#include "store/trash.hpp"

namespace fs = std::filesystem;
using namespace bc;

namespace {

const char* const WORDS[] = {
    "archive",     "market",     "river",     "energy",
    "policy",      "garden",     "signal",    "harbor",
    "engine",      "climate",    "budget",    "library",
    "theory",      "window",     "forest",    "network",
    "kernel",      "museum",     "planet",    "vessel",
    "meadow",      "canyon",     "lantern",   "harvest",
    "compass",     "glacier",    "orchard",   "quartz",
    "saffron",     "tundra",     "voyage",    "zephyr",
    "beacon",      "citadel",    "delta",     "ember",
    "fjord",       "granite",    "horizon",   "island",
    "jasmine",     "keystone",   "lagoon",    "mosaic",
    "nectar",      "oasis",      "pinnacle",  "quiver",
    "rampart",     "summit",     "timber",    "umbra",
    "valley",      "willow",     "the",       "of",
    "and",         "to",         "in",        "is",
    "for",         "on",         "with",      "as",
    "was",         "that",       "by",        "at",
    "from",        "this",       "which",     "or",
    "caf\u00e9",   "na\u00efve", "\u00fcber", "r\u00e9sum\u00e9",
    "Stra\u00dfe", "\u00c9cole",
};
constexpr std::size_t WORD_COUNT = sizeof WORDS / sizeof WORDS[0];

struct Gen {
  std::mt19937_64 rng{20250307};
  const char* word() { return WORDS[rng() % WORD_COUNT]; }
  std::string words(std::size_t chars) {
    std::string s;
    while (s.size() < chars) {
      if (!s.empty()) s += ' ';
      s += word();
    }
    return s;
  }
  Json list(std::size_t n, std::size_t chars) {
    Json a = Json::array();
    for (std::size_t i = 0; i < n; ++i) a.push_back(words(chars));
    return a;
  }
};

// The final bytes of one new item file, as write_file leaves them, without its fsync: a
// flush per file is most of the time of a large archive, and one syncfs at the end
// gives the same durable result.
bool write_unflushed(const fs::path& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    return false;
  }
  const bool ok = write_all(fd, data).has_value();
  if (!ok) std::perror(path.c_str());
  return ::close(fd) == 0 && ok;
}

int generate(const fs::path& root, std::size_t n) {
  Gen g;
  fs::create_directories(root / "items");
  const char* types[] = {"url", "url", "url", "document", "image", "video", "audio", "text"};
  std::vector<std::pair<std::string, Json>> index;  // as index.json lists them, newest first
  for (std::size_t i = 0; i < n; ++i) {
    char id[64], created[64];
    const int day = static_cast<int>(i * 730 / n);
    std::snprintf(id, sizeof id, "%04d%02d%02d-%02d%02d%02d-%06x", 2023 + day / 365,
                  1 + (day % 365) / 31 % 12, 1 + day % 28, static_cast<int>(i % 24), static_cast<int>(i % 60),
                  static_cast<int>(i * 7 % 60), static_cast<unsigned>(g.rng() & 0xFFFFFF));
    std::snprintf(created, sizeof created, "%.4s-%.2s-%.2sT%.2s:%.2s:%.2s+01:00", id, id + 4, id + 6, id + 9,
                  id + 11, id + 13);
    Json meta = new_item_meta(types[g.rng() % 8], g.words(60), "");
    meta["id"] = id;
    meta["source"] = std::string("https://example") + std::to_string(i % 97) + ".test/" + g.word() + "/" +
                     std::to_string(i);
    meta["source_host"] = "example" + std::to_string(i % 97) + ".test";
    meta["created"] = created;
    meta["updated"] = created;
    meta["status"] = "done";
    meta["summary"] = g.words(1200).substr(0, 1200);
    meta["key_points"] = g.list(10, 90);
    meta["keywords"] = g.list(30, 10);
    meta["entities"] =
        Json{{"people", g.list(5, 12)}, {"organizations", g.list(4, 15)}, {"places", g.list(3, 10)}};
    meta["dates"] = Json::array({"2024-05-01", "March 2023"});
    meta["category"] = std::string("Category ") + std::to_string(g.rng() % 25);
    meta["notes"] = g.words(80);
    meta["tags"] = Json::array({g.word(), g.word(), std::string("tag") + std::to_string(g.rng() % 40)});
    meta["files"] = Json{{"text", "content.txt"}, {"html", "page.html"}};
    meta["size"] = static_cast<std::uint64_t>(20000 + g.rng() % 500000);
    meta["text_chars"] = std::uint64_t{20000};
    meta["ai"] = Json{{"input_tokens", 5000}, {"output_tokens", 700}};
    const fs::path dir = root / "items" / id;
    fs::create_directories(dir);
    if (!write_unflushed(dir / "meta.json", dump_pretty(meta))) return 1;
    // One item in a hundred holds a rare word, for a search that few items answer.
    std::string content = g.words(20 * 1024);
    if (i % 100 == 7) content.insert(content.size() / 2, " quokka ");
    if (!write_unflushed(dir / "content.txt", content)) return 1;
    index.emplace_back(id, make_index_entry(meta));
    if ((i + 1) % 10000 == 0) {
      std::printf("  %zu of %zu items\n", i + 1, n);
      std::fflush(stdout);
    }
  }
  const int rootfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootfd < 0 || ::syncfs(rootfd) != 0) {
    std::perror(root.c_str());
    if (rootfd >= 0) ::close(rootfd);
    return 1;
  }
  ::close(rootfd);
  std::sort(index.begin(), index.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::stable_sort(index.begin(), index.end(), [](const auto& a, const auto& b) {
    return value_field_str(a.second, "created") > value_field_str(b.second, "created");
  });
  Json ordered = Json::object();
  for (auto& [id, entry] : index) ordered[id] = std::move(entry);
  if (!write_file(root / "index.json", dump_pretty(ordered))) return 1;
  std::printf("generated %zu items in %s\n", n, root.c_str());
  return 0;
}

using Clock = std::chrono::steady_clock;

// Every hit of `q` as a JSON copy of its entry: a search that reads each entry back.
std::size_t copied_hits(ItemStore& store, const fs::path& root, std::string q, std::string type, std::string tag,
                        bool content) {
  SearchQuery query;
  query.q = std::move(q);
  query.type = std::move(type);
  query.tag = std::move(tag);
  query.content = content;
  const SearchHits hits = search_hits(store, root, query);
  std::size_t n = 0;
  for (std::size_t i = 0; i < hits.size(); ++i) n += hit_json(hits, i).size();
  return n;
}

struct Figure {
  std::string name;
  double median_ms;
};

double cpu_ms() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// The median CPU time of the last measurement (all threads of this process), printed
// beside the wall time: on a busy machine it shows what the work itself costs.
double last_cpu_median = 0;

double median_ms(int reps, const std::function<void()>& setup, const std::function<void()>& body) {
  std::vector<double> t, c;
  for (int i = 0; i < reps; ++i) {
    if (setup) setup();
    const double c0 = cpu_ms();
    auto a = Clock::now();
    body();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
    c.push_back(cpu_ms() - c0);
  }
  std::sort(t.begin(), t.end());
  std::sort(c.begin(), c.end());
  last_cpu_median = c[c.size() / 2];
  return t[t.size() / 2];
}

long rss_mb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * 4096 / (1024 * 1024);
}

long peak_rss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

// Gives index.json a new identity with the same text, so the next reader parses it.
void touch_index(const fs::path& root) {
  auto text = read_file(root / "index.json");
  if (text) (void)write_file(root / "index.json", *text);
}

int measure(const fs::path& root) {
  ItemStore store;
  const fs::path index_file = root / "index.json";
  if (!fs::exists(index_file)) {
    std::fprintf(stderr, "no archive in %s (run with --generate first)\n", root.c_str());
    return 1;
  }
  std::vector<Figure> f;
  std::size_t sink = 0;
  const auto add = [&](const char* name, double ms) {
    f.push_back({name, ms});
    std::printf("%-48s %9.2f ms wall %9.2f ms cpu   rss %4ld MB, peak %4ld MB\n", name, ms, last_cpu_median,
                rss_mb(), peak_rss_mb());
    std::fflush(stdout);
  };

  add("read index.json (reference)", median_ms(15, nullptr, [&] { sink += read_file(index_file)->size(); }));
  add("load_index, file changed (parse)",
      median_ms(
          7, [&] { touch_index(root); }, [&] { sink += load_index_shared(store, root)->rows.size(); }));
  add("load_index_shared, unchanged",
      median_ms(15, nullptr, [&] { sink += load_index_shared(store, root)->rows.size(); }));
  const std::size_t items = load_index_shared(store, root)->rows.size();

  // A first search after a change prepares the snapshot; the figures below are steady state.
  SearchQuery first_list;
  first_list.type = "url";
  add("list after an outside change (parse+prepare)",
      median_ms(
          5, [&] { touch_index(root); }, [&] { sink += search_hits(store, root, first_list).size(); }));
  SearchQuery first_term;
  first_term.q = "river";
  add("term search after an outside change",
      median_ms(
          5, [&] { touch_index(root); }, [&] { sink += search_hits(store, root, first_term).size(); }));
  add("search with copies, no terms", median_ms(15, nullptr, [&] {
        sink += copied_hits(store, root, "", "", "", false);
      }));
  add("search with copies, two terms", median_ms(15, nullptr, [&] {
        sink += copied_hits(store, root, "glacier \"quartz saffron\"", "", "", false);
      }));
  add("search with copies, filter type + tag", median_ms(15, nullptr, [&] {
        sink += copied_hits(store, root, "", "url", "tag7", false);
      }));
  SearchQuery list_query;
  add("search_hits, no terms (list fast path)",
      median_ms(15, nullptr, [&] { sink += search_hits(store, root, list_query).size(); }));
  SearchQuery two;
  two.q = "glacier \"quartz saffron\"";
  add("search_hits, two terms",
      median_ms(15, nullptr, [&] { sink += search_hits(store, root, two).size(); }));
  SearchQuery rare;
  rare.q = "quokka";  // in no index entry
  add("search_hits, a term no entry holds",
      median_ms(15, nullptr, [&] { sink += 1 + search_hits(store, root, rare).size(); }));
  // "zephyr" is in every content file, "quokka" in one in a hundred. Each search runs
  // right after a grep of the same term, so that both see the same load on the machine;
  // the ratio is the median of the per-pair ratios.
  std::vector<std::pair<std::string, double>> ratios;
  for (const char* term : {"zephyr", "quokka"}) {
    SearchQuery deep;
    deep.q = term;
    deep.content = true;
    ProcessSpec grep;
    grep.argv = {"grep", "-F", "-c", "-r", "--include=content.txt", term, (root / "items").string()};
    grep.capture_stdout = true;
    const auto time_ms = [](const std::function<void()>& fn) {
      auto a = Clock::now();
      fn();
      return std::chrono::duration<double, std::milli>(Clock::now() - a).count();
    };
    std::vector<double> g, h, it, rh, ri;
    for (int rep = 0; rep < 9; ++rep) {
      const double tg = time_ms([&] {
        auto r = run_process(grep);
        sink += r ? r->out.size() : 0;
      });
      const double th = time_ms([&] { sink += search_hits(store, root, deep).size(); });
      const double ti =
          time_ms([&] { sink += copied_hits(store, root, term, "", "", true); });
      g.push_back(tg);
      h.push_back(th);
      it.push_back(ti);
      rh.push_back(th / tg);
      ri.push_back(ti / tg);
    }
    const auto med = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    const std::string t = term;
    last_cpu_median = 0;
    add(("grep -F -c -r over content, " + t).c_str(), med(g));
    add(("search_hits, content, " + t).c_str(), med(h));
    add(("search with copies, content, " + t).c_str(), med(it));
    ratios.emplace_back("search_hits / grep, " + t, med(rh));
    ratios.emplace_back("search with copies / grep, " + t, med(ri));
  }
  add("facets", median_ms(15, nullptr, [&] { sink += facets(store, root).size(); }));
  add("store_stats", median_ms(7, nullptr, [&] { sink += store_stats(store, root).size(); }));

  const std::string victim = load_index_shared(store, root)->rows.back().row->id;
  Json meta = *load_meta(root, victim);
  const auto save = [&] {
    const StoreLock held = store.lock();
    auto change = ItemChange::begin(store, root, victim, ItemChange::Kind::update);
    const bool saved = change && save_meta(held, *change, root, meta).has_value();
    if (saved) change->done();
    return saved;
  };
  add("save_meta", median_ms(9, nullptr, [&] { sink += save(); }));
  add("search, two terms, after each save_meta",
      median_ms(
          9, [&] { sink += save(); },
          [&] { sink += search_hits(store, root, two).size(); }));
  add("trash_item + restore_item", median_ms(7, nullptr, [&] {
        const StoreLock held = store.lock();
        sink += trash_item(held, root, victim).has_value();
        sink += restore_item(held, root, victim).has_value();
      }));

  const auto get = [&](const std::string& name) {
    for (const Figure& x : f)
      if (x.name == name) return x.median_ms;
    return 0.0;
  };
  std::printf("\nitems: %zu, index.json: %ju bytes, peak memory (ru_maxrss): %ld MB\n", items,
              static_cast<std::uintmax_t>(fs::file_size(index_file)), peak_rss_mb());
  const double read_ms = get("read index.json (reference)");
  for (const auto& [name, ratio] : ratios)
    std::printf("content %-30s %.2f (median of paired runs)\n", name.c_str(), ratio);
  std::printf("search, no terms / index read:   %.2f\n", get("search with copies, no terms") / read_ms);
  std::printf("search, two terms / index read:  %.2f\n", get("search with copies, two terms") / read_ms);
  std::printf("index parse / index read:        %.2f\n", get("load_index, file changed (parse)") / read_ms);
  std::printf("save_meta / index read:          %.2f\n", get("save_meta") / read_ms);
  return sink == 0 ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--generate")
    return generate(argv[2], argc >= 4 ? std::strtoul(argv[3], nullptr, 10) : 10000);
  if (argc == 2) return measure(argv[1]);
  std::fprintf(stderr, "usage: store_bench --generate DIR [N] | store_bench DIR\n");
  return 2;
}

/*
 * Copies a model's AiResult into an item's meta. It keeps a title that looks set by the user and
 * decides whether the model's text excerpt should become the item's stored text. apply_ai_result
 * settles the title through title_may_change and copies the summary fields. It then hands the
 * excerpt to store_excerpt, which writes content.txt directly or through the given ItemChange.
 * ai_at is stamped last.
 */
#include "ai/apply.hpp"

#include <limits>
#include <string>
#include <string_view>

#include "ai/usage.hpp"
#include "platform/fs.hpp"
#include "store/item_files.hpp"
#include "store/item_change.hpp"
#include "store/items.hpp"
#include "text/unicode.hpp"

namespace bc {
namespace {

// The last path component without its last extension; a name whose only dot leads it is
// its own stem.
std::string_view file_stem(std::string_view name) {
  // "docs/report.v2.pdf" gives "report.v2", while ".bashrc" stays ".bashrc".
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// A title counts as a default when it is empty, equals the source, or equals original_name or its
// stem. With original "notes.pdf" and title "notes", the title may change; any other title is
// kept.
bool title_may_change(const Json& meta) {
  const std::string title = json_str(meta, "title");
  if (title.empty()) return true;
  if (title == json_str(meta, "source")) return true;
  const std::string original = json_str(meta, "original_name");
  return !original.empty() && (title == original || title == file_stem(original));
}

void store_excerpt(const std::filesystem::path& storage, Json& meta, const std::string& excerpt,
                   ItemChange* change) {
  const std::size_t chars = count_chars(excerpt);

  // The limit is twice the stored character count, capped at the largest uint64. With text_chars
  // 1000, an excerpt of 1800 characters leaves the stored text alone and one of 2500 replaces it.
  // A missing text_chars gives a limit of 0, so any excerpt is written.
  std::uint64_t limit = 0;
  if (auto it = meta.find("text_chars"); it != meta.end()) {
    const std::uint64_t n = json_count(*it);
    limit =
        n > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max() : n * 2;
  }
  bool has_text = false;
  if (auto files = meta.find("files"); files != meta.end() && files->is_object()) {
    auto t = files->find("text");
    has_text = t != files->end() && t->is_string() && !t->get_ref<const std::string&>().empty();
  }
  if (has_text && chars <= limit) return;

  auto dir = item_dir(storage, json_str(meta, "id"), true);
  if (!dir) return;
  const std::filesystem::path file = *dir / "content.txt";
  if (!(change ? change->write(file, excerpt) : write_file(file, excerpt))) return;

  // The meta is updated only after the write succeeded, so files.text never names a file that was
  // not written.
  json_set(meta_files(meta), "text", "content.txt");
  json_set(meta, "text_chars", static_cast<std::uint64_t>(chars));
  json_set(meta, "text_from_ai", true);
}

}  // namespace

void apply_ai_result(const std::filesystem::path& storage, Json& meta, const AiResult& result,
                     ItemChange* change) {
  // A non-object meta is replaced with an empty object, so the json_set calls below have an object
  // to change.
  if (!meta.is_object()) meta = Json::object();

  std::string model_title;
  if (auto it = result.find("title"); it != result.end() && it->is_string())
    model_title = it->get<std::string>();

  if (!model_title.empty() && title_may_change(meta)) json_set(meta, "title", model_title);
  // ai_title is recorded even when it is empty or the item title was kept.
  json_set(meta, "ai_title", model_title);

  for (const char* key :
       {"summary", "key_points", "keywords", "entities", "dates", "category", "content_type", "verifiable"}) {
    // A member absent from `result` leaves the meta's old value in place.
    if (auto it = result.find(key); it != result.end()) json_set(meta, key, *it);
  }

  if (auto it = result.find("text_excerpt");
      it != result.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    store_excerpt(storage, meta, it->get<std::string>(), change);
  }

  json_set(meta, "ai_at", now_stamp());
}

}  // namespace bc

#include "store/index_row.hpp"

#include <vector>

#include "store/search_text.hpp"
#include "text/unicode.hpp"

namespace bc {
namespace {

void append_joined(std::string& out, const std::vector<std::string>& v, std::string_view sep) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
}

}  // namespace

IndexRow::IndexRow(std::string key, const EntryFields& f)
    : entry_id(f.id),
      type(f.type),
      id(std::move(key)),
      created(f.created),
      category(f.category),
      has_tags(!f.tags.empty()),
      tags(f.tags),
      keywords(f.keywords),
      size(f.size) {
  category_lc = search_lower(category);
  for (const std::string& t : f.tags) tags_lc.push_back(search_lower(t));
  // Made in a buffer each thread keeps, then copied once: `search` takes a block of its
  // own size, allocated right after the row's others.
  thread_local std::string raw, made;
  made.clear();
  raw.clear();
  const auto field = [&](std::size_t n) {
    append_search_lower(raw, made);
    field_end[n] = static_cast<std::uint32_t>(made.size());
    raw.clear();
  };
  raw = f.title;
  field(0);
  append_joined(raw, f.keywords, " | ");
  field(1);
  append_joined(raw, f.entities, " | ");
  field(2);
  raw = f.summary;
  raw += ' ';
  append_joined(raw, f.key_points, " ");
  field(3);
  raw = f.notes;
  raw += ' ';
  append_joined(raw, f.tags, " ");
  raw += ' ';
  raw += f.source;
  raw += ' ';
  raw += f.category;
  raw += ' ';
  append_joined(raw, f.dates, " ");
  field(4);
  made.append(SEARCH_PAD, '\0');
  search = made;
  // A rare long entry leaves no large buffer behind in every thread.
  constexpr std::size_t KEPT = 256 * 1024;
  if (made.capacity() > KEPT) std::string().swap(made);
  if (raw.capacity() > KEPT) std::string().swap(raw);
  for (std::size_t n = 0; n < FIELDS; ++n) {
    const std::string_view text = this->field(n);
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
      const std::uint16_t h = pair_bit(text[i], text[i + 1], n);
      pairs[h >> 6] |= std::uint64_t{1} << (h & 63);
    }
  }
}

std::string_view IndexRow::day() const { return cut_chars(created, 10); }

}  // namespace bc

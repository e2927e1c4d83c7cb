#include "store/search.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/fs.hpp"
#include "platform/utf8.hpp"
#include "store/index_orders.hpp"
#include "store/index_read.hpp"
#include "store/index_scan.hpp"
#include "store/items.hpp"
#include "store/search_text.hpp"
#include "text/unicode.hpp"

namespace bc {
namespace {

constexpr std::size_t MAX_COUNT = 5;
constexpr std::size_t FIELD_COUNT = 5;
constexpr std::uint64_t WEIGHTS[FIELD_COUNT] = {10, 6, 6, 3, 2};  // title, keywords, entities, summary, other
constexpr std::uint64_t CONTENT_WEIGHT = 1;
// A term that is an entry's whole id finds that entry: the manage page's filter invites
// pasting an id, and the item page links there with one.
constexpr std::uint64_t ID_WEIGHT = 10;
// The fewest entries a helper is woken for in a search of the index: waking an idle one
// costs 60 to 350 microseconds on some virtual machines, scoring an entry whose texts are
// not in the caches about one (a few KB of text, two of its cache lines of pair bits).
constexpr std::size_t MIN_SCAN_SHARE = 256;
// A search term with the pair bits (of field 0) that rows are tested against (tested_pairs).
struct Term {
  std::string text;
  std::vector<std::uint16_t> pairs;
};


// The first occurrence of `needle` (k > 1 bytes) in `hay`, or npos. With SSE2 it tests
// sixteen places at once for the needle's first and last byte and compares only where
// both fit, which beats memmem on the short terms people type.
std::size_t find_bytes_sse2(std::string_view hay, std::string_view needle) {
  const std::size_t n = hay.size(), k = needle.size();
  if (k > n) return std::string_view::npos;
  const char* s = hay.data();
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i last = _mm_set1_epi8(needle[k - 1]);
  for (; i + k - 1 + 16 <= n; i += 16) {
    const __m128i bf = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i bl = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + k - 1));
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(first, bf), _mm_cmpeq_epi8(last, bl))));
    while (mask != 0) {
      const unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (std::memcmp(s + i + bit + 1, needle.data() + 1, k - 2) == 0) return i + bit;
      mask &= mask - 1;
    }
  }
  // What is left is shorter than 16 bytes past the last place a match could start: a
  // plain loop beats setting memmem up for it.
  for (; i + k <= n; ++i)
    if (s[i] == needle[0] && s[i + k - 1] == needle[k - 1] &&
        std::memcmp(s + i + 1, needle.data() + 1, k - 2) == 0)
      return i;
  return std::string_view::npos;
#else
  const void* hit = ::memmem(s + i, n - i, needle.data(), k);
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - s) : std::string_view::npos;
#endif
}

#if defined(__x86_64__)
// find_bytes_sse2 thirty-two places at a time, for the processors that have AVX2: scanning
// the search texts is the whole cost of a search that most entries answer. It tests the
// needle's first two bytes and its last, so that a word with the same first and last
// letter ("example") seldom sends it to compare the rest.
__attribute__((target("avx2"))) std::size_t find_bytes_avx2(std::string_view hay, std::string_view needle) {
  const std::size_t n = hay.size(), k = needle.size();
  if (k > n) return std::string_view::npos;
  const char* s = hay.data();
  const __m256i first = _mm256_set1_epi8(needle[0]);
  const __m256i second = _mm256_set1_epi8(needle[1]);
  const __m256i last = _mm256_set1_epi8(needle[k - 1]);
  const std::size_t middle = k > 3 ? k - 3 : 0;  // the bytes between the second and the last
  std::size_t i = 0;
  for (; i + k - 1 + 32 <= n; i += 32) {
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 1));
    const __m256i bl = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + k - 1));
    const __m256i hit = _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(first, b0), _mm256_cmpeq_epi8(second, b1)),
                                         _mm256_cmpeq_epi8(last, bl));
    unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(hit));
    while (mask != 0) {
      const unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (std::memcmp(s + i + bit + 2, needle.data() + 2, middle) == 0) return i + bit;
      mask &= mask - 1;
    }
  }
  const std::size_t rest = find_bytes_sse2(hay.substr(i), needle);
  return rest == std::string_view::npos ? rest : i + rest;
}
#endif

std::size_t find_bytes(std::string_view hay, std::string_view needle) {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return find_bytes_avx2(hay, needle);
#endif
  return find_bytes_sse2(hay, needle);
}

// Occurrences of `term` in `text`, left to right, not overlapping, counted up to the cap
// (the score only uses the count capped at 5).
std::size_t count_capped(std::string_view text, std::string_view term) {
  std::size_t count = 0, pos = 0;
  if (term.empty()) return 0;  // never a term: the query split drops empty pieces
  if (term.size() == 1) {
    while (count < MAX_COUNT && pos < text.size()) {
      const void* hit = std::memchr(text.data() + pos, term[0], text.size() - pos);
      if (!hit) break;
      ++count;
      pos = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) + 1;
    }
    return count;
  }
  while (count < MAX_COUNT) {
    const std::size_t at = find_bytes(text.substr(pos), term);
    if (at == std::string_view::npos) break;
    ++count;
    pos += at + term.size();
  }
  return count;
}

// The pair bits (of field 0) of `term` that a row's are tested against: those of its
// adjacent bytes that lie in the two cache lines of IndexRow::pairs holding the most of
// them. Each line tested is a load from memory for every row scanned, while the pairs of
// two lines already leave out nearly every long text that lacks the term; a text let
// through is scanned, so fewer pairs never lose a hit.
std::vector<std::uint16_t> tested_pairs(std::string_view term) {
  constexpr std::size_t LINES = sizeof IndexRow::pairs / 64, LINES_TESTED = 2;
  std::vector<std::uint16_t> all;
  unsigned in_line[LINES] = {};
  for (std::size_t i = 0; i + 1 < term.size(); ++i) {
    all.push_back(pair_bit(term[i], term[i + 1]));
    ++in_line[all.back() >> 9];
  }
  unsigned tested = 0;  // one bit per line
  for (std::size_t k = 0; k < LINES_TESTED; ++k) {
    std::size_t best = LINES;
    for (std::size_t l = 0; l < LINES; ++l)
      if (!(tested >> l & 1) && in_line[l] != 0 && (best == LINES || in_line[l] > in_line[best])) best = l;
    if (best != LINES) tested |= 1u << best;
  }
  std::vector<std::uint16_t> out;
  for (std::uint16_t h : all)
    if (tested >> (h >> 9) & 1) out.push_back(h);
  return out;
}

bool passes_filters(const IndexRow& p, const SearchQuery& q, const std::string& category_lc,
                    const std::string& tag_lc) {
  if (!q.type.empty() && p.type != q.type) return false;
  if (!q.category.empty() && p.category_lc != category_lc) return false;
  if (!q.tag.empty()) {
    if (!p.has_tags) return false;
    if (!p.tags_lc.contains(tag_lc)) return false;
  }
  if (!q.from.empty() && p.day() < q.from) return false;
  if (!q.to.empty() && p.day() > q.to) return false;
  return true;
}

// The search texts of `p` that may hold a term with these pair bits (of field 0), one bit
// per text: a text whose bit of some pair of the term's adjacent bytes is clear does not.
// Never wrong the other way.
unsigned fields_may_hold(const IndexRow& p, const std::vector<std::uint16_t>& pairs) {
  unsigned fields = (1u << IndexRow::FIELDS) - 1;
  for (std::uint16_t h : pairs) {
    const std::uint64_t w = std::rotr(p.pairs[h >> 6], h & 63);
    unsigned here = 0;
    for (std::size_t f = 0; f < IndexRow::FIELDS; ++f)
      here |= static_cast<unsigned>(w >> (f * PAIR_FIELD_STEP) & 1) << f;
    fields &= here;
    if (fields == 0) break;
  }
  return fields;
}

#if defined(__x86_64__)
// count_capped of `term` (two bytes or more) in the `n` bytes at `s`, of which at least 32
// more may be read: thirty-two places at a time in one pass, with no tail to finish byte
// by byte. The occurrences are taken left to right, each after the end of the one before,
// as count_capped takes them.
__attribute__((target("avx2"))) std::size_t count_padded_avx2(const char* s, std::size_t n, std::string_view term) {
  const std::size_t k = term.size();
  if (k > n) return 0;
  const std::size_t last = n - k;  // where the last occurrence may start
  const __m256i first = _mm256_set1_epi8(term[0]);
  const __m256i second = _mm256_set1_epi8(term[1]);
  const __m256i end_byte = _mm256_set1_epi8(term[k - 1]);
  const std::size_t middle = k > 3 ? k - 3 : 0;  // the bytes between the second and the last
  std::size_t count = 0, free_from = 0;          // an occurrence may start at free_from or later
  for (std::size_t i = 0; i <= last; i += 32) {
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 1));
    const __m256i bl = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + k - 1));
    unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(first, b0), _mm256_cmpeq_epi8(second, b1)),
                         _mm256_cmpeq_epi8(end_byte, bl))));
    if (last - i < 31) mask &= (2u << (last - i)) - 1;  // no start past `last`
    while (mask != 0) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      mask &= mask - 1;
      if (at < free_from || std::memcmp(s + at + 2, term.data() + 2, middle) != 0) continue;
      if (++count == MAX_COUNT) return count;
      free_from = at + k;
    }
  }
  return count;
}
#endif

// count_capped of `term` in search text `f` of `p`.
std::size_t count_in_field(const IndexRow& p, std::size_t f, std::string_view term) {
  const std::string_view text = p.field(f);
#if defined(__x86_64__)
  // The texts lie back to back with SEARCH_PAD bytes after the last: a block may always
  // be read past the end of one.
  static_assert(IndexRow::SEARCH_PAD >= 32);
  if (term.size() >= 2 && __builtin_cpu_supports("avx2")) return count_padded_avx2(text.data(), text.size(), term);
#endif
  return count_capped(text, term);
}

// The score of `term` in the search texts of `p`: each field's weight times the
// occurrences there (capped), counted in each text alone and only in the texts that may
// hold it, so a term that one short text holds costs little more than that text.
std::uint64_t score_fields(const IndexRow& p, const Term& term) {
  std::uint64_t s = 0;
  for (unsigned fields = fields_may_hold(p, term.pairs); fields != 0; fields &= fields - 1) {
    const auto f = static_cast<std::size_t>(std::countr_zero(fields));
    s += WEIGHTS[f] * count_in_field(p, f, term.text);
  }
  return s;
}

// The entry's score, or nullopt when some term is found nowhere. `content` is null when
// the content is not searched.
std::optional<std::uint64_t> score_entry(const IndexRow& p, const std::vector<Term>& terms,
                                         const std::string* content) {
  std::uint64_t total = 0;
  for (const Term& term : terms) {
    std::uint64_t s = score_fields(p, term);
    if (content) s += CONTENT_WEIGHT * count_capped(*content, term.text);
    if (term.text == p.entry_id) s += ID_WEIGHT;
    if (s == 0) return std::nullopt;
    total += s;
  }
  return total;
}

// content.txt of the entry, lower-cased, into `out`; `raw` is a buffer reused between
// calls. Empty when the id is bad or the file cannot be read.
void read_content_lower(const std::filesystem::path& root, const std::string& id, std::string& raw,
                        std::string& out) {
  out.clear();
  auto dir = item_dir(root, id, false);
  if (!dir) return;
  const std::filesystem::path p = *dir / "content.txt";
  // Only a regular file is read: a pipe would hold the search, a device could be endless.
  auto opened = open_regular_errno(p);
  if (!opened) return;
  const int fd = opened->get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  std::size_t cap = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 65536;
  raw.resize(cap);
  std::size_t got = 0;
  for (;;) {
    if (got == raw.size()) raw.resize(raw.size() * 2);
    ssize_t n = ::read(fd, raw.data() + got, raw.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // an unreadable file searches as empty
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  raw.resize(got);
  append_search_lower_lossy(raw, out);
}

// The entries of `index.scan` that pass the filters and hold every term, each with its
// score, in that order; against their content files too when `root` is given. Scored in
// shares, as many as `passing` (at most that many entries pass) is worth: reading and
// lower-casing thousands of files is the whole cost of a content search, scanning the
// search texts of a large index that of a plain one.
template <class Passes>
std::vector<SearchHit> score_rows(const std::filesystem::path* root, const IndexSnapshot& index,
                                  const Passes& passes, std::size_t passing, const std::vector<Term>& terms,
                                  const PostTask& post) {
  const std::vector<ScanRow>& scan = index.scan;
  // 0 for a row that is no hit: a hit scores at least 1.
  std::vector<std::uint64_t> scores(scan.size());
  std::atomic<std::size_t> found{0};
  // The rows lie apart in memory and the search texts of a large index do not fit in the
  // caches, so waiting for memory is most of a plain search: what a row ahead will read is
  // asked for early, in steps that each need what the one before asked for (the row, then
  // its pair bits, then the search texts that may hold a term).
  constexpr std::size_t AHEAD = 32;
  std::uint8_t pair_lines = 0;  // the eighths of IndexRow::pairs (a cache line each) the terms read
  for (const Term& t : terms)
    for (std::uint16_t h : t.pairs) pair_lines |= static_cast<std::uint8_t>(1u << (h >> 9));
  const auto ask_row = [&](const ScanRow& s) {
    __builtin_prefetch(&s.row->entry_id);
    __builtin_prefetch(&s.row->search);
  };
  const auto ask_pairs = [&](const ScanRow& s) {
    for (unsigned lines = pair_lines; lines != 0; lines &= lines - 1)
      __builtin_prefetch(&s.row->pairs[8 * std::countr_zero(lines)]);
  };
  // A text is asked for whole, up to 4 KiB: the hardware's own prefetch starts only a few
  // lines into a run, and a summary of 2 KB is 32 lines.
  constexpr std::size_t TEXT_AHEAD = 4096;
  const auto ask_texts = [&](const ScanRow& s) {
    const IndexRow& r = *s.row;
    for (unsigned fields = fields_may_hold(r, terms.front().pairs); fields != 0; fields &= fields - 1) {
      const std::string_view text = r.field(static_cast<std::size_t>(std::countr_zero(fields)));
      const std::size_t asked = std::min(text.size(), TEXT_AHEAD);
      for (std::size_t at = 0; at < asked; at += 64) __builtin_prefetch(text.data() + at);
    }
  };
  const auto work = [&](std::size_t begin, std::size_t end) {
    std::string raw, text;
    std::size_t hits = 0;
    // The entries of the chunk that pass the filters first (the type filter reads the scan
    // rows alone), so that the rows are asked for ahead by the entries that are scored.
    std::vector<std::uint32_t> todo;
    todo.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i)
      if (passes(scan[i])) todo.push_back(static_cast<std::uint32_t>(i));
    const std::size_t n = todo.size();
    for (std::size_t k = 0; k < n; ++k) {
      if (k + AHEAD < n) ask_row(scan[todo[k + AHEAD]]);
      if (k + AHEAD / 2 < n) ask_pairs(scan[todo[k + AHEAD / 2]]);
      if (k + AHEAD / 4 < n && !root) ask_texts(scan[todo[k + AHEAD / 4]]);
      const std::size_t i = todo[k];
      const IndexRow& p = *scan[i].row;
      if (root) read_content_lower(*root, p.entry_id, raw, text);
      const std::optional<std::uint64_t> score = score_entry(p, terms, root ? &text : nullptr);
      if (!score) continue;
      scores[i] = *score;
      ++hits;
    }
    found.fetch_add(hits, std::memory_order_relaxed);
  };
  in_shares(scan.size(), share_count(passing, root ? 64 : MIN_SCAN_SHARE), post, work);
  std::vector<SearchHit> out;
  out.reserve(found.load());
  for (std::size_t i = 0; i < scan.size(); ++i)
    if (scores[i] != 0) out.push_back(SearchHit{scan[i].pos, scores[i]});
  return out;
}

// Highest score first, hits of one score in the order they have: by counting where the
// scores are small, as a query's scores are (a few hundred per term at most).
void order_by_score(std::vector<SearchHit>& hits) {
  constexpr std::uint64_t COUNTED = 1u << 16;
  std::uint64_t top = 0;
  for (const SearchHit& h : hits) top = std::max(top, h.score);
  if (top >= COUNTED) {
    std::stable_sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) { return a.score > b.score; });
    return;
  }
  // start[s]: where the hits scoring s begin, the highest first.
  std::vector<std::uint32_t> start(top + 2, 0);
  for (const SearchHit& h : hits) ++start[top - h.score + 1];
  for (std::size_t s = 1; s < start.size(); ++s) start[s] += start[s - 1];
  std::vector<SearchHit> sorted(hits.size());
  for (const SearchHit& h : hits) sorted[start[top - h.score]++] = h;
  hits = std::move(sorted);
}

}  // namespace

const Regex& QUOTED_PHRASE_RE() {
  static const Regex re("\"([^\"]+)\"");
  return re;
}

std::vector<std::string> search_terms(std::string_view q) {
  std::vector<std::string> terms;
  if (q.empty()) return terms;
  const std::string lc = to_lower(q);
  for (const RegexMatch& m : QUOTED_PHRASE_RE().find_all(lc)) terms.emplace_back(m.str(lc, 1));
  const std::string rest = QUOTED_PHRASE_RE().replace_all(lc, " ");
  std::size_t i = 0;
  std::size_t start = std::string::npos;
  while (i < rest.size()) {
    std::size_t at = i;
    char32_t c = next_char(rest, i);
    if (is_unicode_space(c)) {
      if (start != std::string::npos) terms.push_back(rest.substr(start, at - start));
      start = std::string::npos;
    } else if (start == std::string::npos) {
      start = at;
    }
  }
  if (start != std::string::npos) terms.push_back(rest.substr(start));
  return terms;
}

SearchHits search_hits(ItemStore& store, const std::filesystem::path& root, const SearchQuery& query,
                       const PostTask& post) {
  SearchHits out;
  out.index = load_index_shared(store, root);
  const IndexSnapshot& index = *out.index;
  if (index.rows.empty()) return out;
  // The score is a sum and any term found nowhere leaves the entry out, so the order in
  // which terms are tried changes no result: the longest (usually rarest) go first, to
  // leave entries out early.
  std::vector<Term> terms;
  for (std::string& t : search_terms(query.q)) terms.push_back(Term{std::move(t), {}});
  for (Term& term : terms) term.pairs = tested_pairs(term.text);
  std::stable_sort(terms.begin(), terms.end(),
                   [](const Term& a, const Term& b) { return a.text.size() > b.text.size(); });
  const std::string category_lc = query.category.empty() ? std::string() : to_lower(query.category);
  const std::string tag_lc = query.tag.empty() ? std::string() : to_lower(query.tag);
  const bool filtered_but_type = !query.category.empty() || !query.tag.empty() || !query.from.empty() ||
                                 !query.to.empty();
  const bool filtered = !query.type.empty() || filtered_but_type;
  const auto passes = [&](std::uint32_t pos) {
    return !filtered || passes_filters(*index.rows[pos].row, query, category_lc, tag_lc);
  };

  if (terms.empty()) {
    // Newest first, or the order asked for, made once for the snapshot.
    const bool oldest = query.sort == "oldest";
    const std::vector<std::uint32_t>& order = query.sort == "title"  ? index.by_title()
                                              : query.sort == "type" ? index.by_type()
                                                                     : index.newest;
    if (!filtered) {
      out.order = &order;
      out.reversed = oldest;
      return out;
    }
    const auto take = [&](std::uint32_t pos) {
      if (passes(pos)) out.hits.push_back(SearchHit{pos, 0});
    };
    if (oldest) {
      for (auto it = order.rbegin(); it != order.rend(); ++it) take(*it);
    } else {
      for (std::uint32_t pos : order) take(pos);
    }
    return out;
  }

  // The filters of a scan: the type by its number, without a look at the row.
  const std::optional<std::uint32_t> type_number =
      query.type.empty() ? std::nullopt : index.type_number(query.type);
  SearchQuery rest = query;
  rest.type.clear();
  const auto scan_passes = [&](const ScanRow& s) {
    if (!query.type.empty() && (!type_number || s.type != *type_number)) return false;
    return !filtered_but_type || passes_filters(*s.row, rest, category_lc, tag_lc);
  };
  // Scored in the newest-first order, so that the hits of one score keep it (equal
  // `created` by ascending id, as the order of the results asks).
  const std::size_t passing = query.type.empty() ? index.scan.size() : type_number ? index.type_rows[*type_number] : 0;
  std::vector<SearchHit> hits = score_rows(query.content ? &root : nullptr, index, scan_passes, passing, terms, post);
  order_by_score(hits);
  const auto row = [&](const SearchHit& h) -> const IndexRow& { return *index.rows[h.pos].row; };
  if (query.sort == "oldest") {
    std::reverse(hits.begin(), hits.end());
  } else if (query.sort == "title") {
    std::stable_sort(hits.begin(), hits.end(),
                     [&](const SearchHit& a, const SearchHit& b) { return title_first(row(a), row(b)); });
  } else if (query.sort == "type") {
    std::stable_sort(hits.begin(), hits.end(),
                     [&](const SearchHit& a, const SearchHit& b) { return type_then_newest(row(a), row(b)); });
  }
  out.hits = std::move(hits);
  return out;
}

Json hit_json(const SearchHits& hits, std::size_t i) {
  const SearchHit hit = hits.at(i);
  Json j = hits.index->entry(hit.pos);
  if (!j.is_object()) j = Json::object();  // an entry that is not an object has no members to copy
  j.erase("_score");
  j.emplace("_score", hit.score);
  return j;
}

namespace {

// The compact text of a value whose text is in the writer's own form (in_written_form):
// the pretty form differs from the compact one only in the white space between tokens,
// and both escape strings alike, so dropping that white space is the whole work. False,
// with `out` longer but otherwise unspecified, should the text not be in that form.
bool append_written_compact(std::string_view text, std::string& out) {
  const std::size_t base = out.size();
  out.resize(base + text.size());
  char* o = out.data() + base;
  const char* p = text.data();
  const char* const end = p + text.size();
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' '), newline = _mm_set1_epi8('\n');
#endif
  while (p < end) {
    const char c = *p;
    if (c == ' ' || c == '\n') {  // a line's end and the next one's indent
#if defined(__SSE2__)
      for (; end - p >= 16; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const unsigned blank =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, newline))));
        if (blank != 0xFFFF) {
          p += __builtin_ctz(~blank);
          break;
        }
      }
#endif
      while (p < end && (*p == ' ' || *p == '\n')) ++p;
      continue;
    }
    if (c != '"') {
      *o++ = c;
      ++p;
      continue;
    }
    // A string, copied whole: its closing quote is the first one that no backslash escapes.
    const char* const open = p++;
    for (;;) {
      p = find_quote_or_backslash(p, end);
      if (p == end) return false;
      if (*p++ == '"') break;
      if (p == end) return false;
      ++p;  // the escaped byte
    }
    std::memcpy(o, open, static_cast<std::size_t>(p - open));
    o += p - open;
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return true;
}

// hit_json's text for an entry whose kept text is `text` (in the writer's own form when
// `written`), appended to `out` by copying; false, with `out` as it was, where that copy
// would differ from it.
bool append_hit_copy(std::string_view text, bool written, std::uint64_t score, std::string& out) {
  const std::size_t base = out.size();
  if (!(written && append_written_compact(text, out))) {
    out.resize(base);
    if (!append_compact_copy(text, out)) return false;
  }
  // In the copy a quote inside a string is escaped, so a member "_score" anywhere shows
  // as this text: an entry without it needs no member erased.
  if (out[base] != '{' || find_bytes(std::string_view(out).substr(base), "\"_score\":") != std::string_view::npos) {
    out.resize(base);
    return false;
  }
  out.pop_back();  // the closing brace
  if (out.size() - base > 1) out += ',';
  out += "\"_score\":";
  out += std::to_string(score);
  out += '}';
  return true;
}

}  // namespace

std::string hits_text(const SearchHits& hits, std::size_t from, std::size_t to, const PostTask& post) {
  to = std::min(to, hits.size());
  const std::size_t count = to > from ? to - from : 0;
  const IndexSnapshot& index = *hits.index;
  // Where the text of each hit lies in the kept file. The writer keeps index.json in the
  // list's own order, so the hits of a page mostly lie one after another there: such a run
  // is read at once, the few bytes between the entries (their keys) read with it.
  constexpr std::uint64_t MAX_GAP = 512, MAX_RUN = std::uint64_t{8} << 20;
  std::vector<SearchHit> page(count);
  std::uint64_t bytes = 2 + count;
  for (std::size_t i = 0; i < count; ++i) {
    page[i] = hits.at(from + i);
    bytes += index.rows[page[i].pos].len + 32;
  }
  std::string out, run;
  out.reserve(bytes);
  out += '[';
  std::vector<std::pair<std::size_t, std::size_t>> parsed;  // (hit, where its text goes in out)
  for (std::size_t i = 0; i < count;) {
    const IndexEntry& first = index.rows[page[i].pos];
    std::uint64_t end = first.off + first.len;
    std::size_t j = i + 1;
    for (; j < count; ++j) {
      const IndexEntry& e = index.rows[page[j].pos];
      if (e.off < end || e.off - end > MAX_GAP || e.off + e.len - first.off > MAX_RUN) break;
      end = e.off + e.len;
    }
    bool read = false;
    if (index.file) {
      run.resize(static_cast<std::size_t>(end - first.off));
      read = pread_all(index.file->fd.get(), run.data(), end - first.off, first.off);
    }
    for (std::size_t k = i; k < j; ++k) {
      const IndexEntry& e = index.rows[page[k].pos];
      if (k) out += ',';
      const std::size_t at = out.size();
      const std::string_view text = std::string_view(run).substr(read ? static_cast<std::size_t>(e.off - first.off) : 0,
                                                                 read ? static_cast<std::size_t>(e.len) : 0);
      if (!read || !append_hit_copy(text, e.written_form, page[k].score, out)) parsed.emplace_back(k, at);
    }
    i = j;
  }
  out += ']';
  if (parsed.empty()) return out;
  // The rest parsed and dumped, in shares, then put in their places.
  std::vector<std::string> dumps(parsed.size());
  in_shares(parsed.size(), share_count(parsed.size(), 8), post, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) dumps[k] = dump_compact(hit_json(hits, from + parsed[k].first));
  });
  std::string whole;
  std::size_t more = 0;
  for (const std::string& d : dumps) more += d.size();
  whole.reserve(out.size() + more);
  std::size_t copied = 0;
  for (std::size_t k = 0; k < parsed.size(); ++k) {
    whole.append(out, copied, parsed[k].second - copied);
    whole += dumps[k];
    copied = parsed[k].second;
  }
  whole.append(out, copied, std::string::npos);
  return whole;
}

}  // namespace bc

#pragma once
// What the JSON reader makes of an index entry, in forms a test or a fuzz target compares
// the scanner's results with. Header only: the fuzz targets, built apart from the tests'
// support library, include it too.

#include <string>
#include <vector>

#include "store/index_entry.hpp"
#include "text/json.hpp"

namespace bc {

// Every field of `f` in one list, each list member preceded by the list's size.
inline std::vector<std::string> all_of(const EntryFields& f) {
  std::vector<std::string> out = {f.object ? "object" : "other",
                                  f.id,
                                  f.type,
                                  f.created,
                                  f.category,
                                  f.title,
                                  f.summary,
                                  f.notes,
                                  f.source};
  for (const auto* l : {&f.keywords, &f.key_points, &f.tags, &f.dates, &f.entities}) {
    out.push_back("[" + std::to_string(l->size()) + "]");
    out.insert(out.end(), l->begin(), l->end());
  }
  out.push_back(f.size ? std::to_string(*f.size) : "no size");
  return out;
}

// The writer's own form of a member value of index.json: its pretty form one level in.
inline std::string own_form(const Json& v) {
  std::string out;
  for (char c : dump_pretty(v)) out += c == '\n' ? std::string("\n  ") : std::string(1, c);
  return out;
}

}  // namespace bc

#pragma once
// An entry of index.json: the members it copies from an item's meta.json, in their fixed
// order, and what the archive's readers take from it. The one table of those members is
// what the writer's entry, the scanner's quick decoder and the index row all go by. Pure;
// any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/json.hpp"

namespace bc {

// The members of one index entry that the archive's readers use, as text: strings as
// they are, anything else (where json_str would) as compact JSON.
struct EntryFields {
  bool object = false;  // the entry is a JSON object (otherwise every member is missing)
  // value_field_str of each: "" when missing or null.
  std::string id, type, created, category, title, summary, notes, source;
  // The elements of each array member (missing or not an array: none), each a string's
  // text or an element's compact JSON.
  std::vector<std::string> keywords, key_points, tags, dates;
  std::vector<std::string> entities;  // people, then organizations, then places
  std::optional<std::uint64_t> size;  // `size` when a non-negative integer

  void clear();
};

// How the readers take one member of an entry into EntryFields.
enum class MemberRead {
  none,      // not read
  text,      // a string (or null), into `text`
  list,      // an array of strings (or of any values, as compact JSON), into `list`
  entities,  // {"people": [...], "organizations": [...], "places": [...]}, into `entities`
  size,      // a non-negative integer, into `size`
};

struct EntryMember {
  std::string_view name;
  MemberRead read = MemberRead::none;
  std::string EntryFields::*text = nullptr;
  std::vector<std::string> EntryFields::*list = nullptr;
};

// The 22 members an index entry copies from `meta`, in their order.
inline constexpr std::array<EntryMember, 22> ENTRY_MEMBERS = {{
    {"id", MemberRead::text, &EntryFields::id},
    {"type", MemberRead::text, &EntryFields::type},
    {"title", MemberRead::text, &EntryFields::title},
    {"source", MemberRead::text, &EntryFields::source},
    {"source_host"},
    {"created", MemberRead::text, &EntryFields::created},
    {"updated"},
    {"status"},
    {"summary", MemberRead::text, &EntryFields::summary},
    {"key_points", MemberRead::list, nullptr, &EntryFields::key_points},
    {"keywords", MemberRead::list, nullptr, &EntryFields::keywords},
    {"entities", MemberRead::entities},
    {"dates", MemberRead::list, nullptr, &EntryFields::dates},
    {"category", MemberRead::text, &EntryFields::category},
    {"notes", MemberRead::text, &EntryFields::notes},
    {"tags", MemberRead::list, nullptr, &EntryFields::tags},
    {"files"},
    {"size", MemberRead::size},
    {"text_chars"},
    {"duration"},
    {"pages"},
    {"error"},
}};

// The lists of `entities`, in the order EntryFields::entities joins them.
inline constexpr std::array<std::string_view, 3> ENTITY_LISTS = {"people", "organizations", "places"};

// The position of `key` in ENTRY_MEMBERS, when it is one of them and the readers read it.
std::optional<std::size_t> read_member(std::string_view key);

// The members of ENTRY_MEMBERS copied from `meta` in their order (those the meta has),
// with a string `summary` cut to its first 1200 characters.
Json make_index_entry(const Json& meta);

// The fields of `entry`, a parsed entry.
void fields_from_json(const Json& entry, EntryFields& out);

}  // namespace bc

/*
 * Builds and reads index entries by the one ENTRY_MEMBERS table. make_index_entry copies the
 * table's members from an item's meta in table order, and fields_from_json walks the same table,
 * using each member's read kind and member pointer to fill EntryFields. read_member maps a key
 * back to its table position, and clear resets the fields through the same pointers.
 */
#include "store/index_entry.hpp"

#include "text/unicode.hpp"

namespace bc {
namespace {

constexpr std::size_t SUMMARY_CHARS = 1200;

// The text of an element or member value as json_str and the search texts read it.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : dump_compact(v); }

// Appends without clearing, which lets the three entity lists gather into one vector; a
// non-object, a missing key or a non-array adds nothing.
void elements_of(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  if (!obj.is_object()) return;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return;
  for (const Json& e : *it) out.push_back(text_of(e));
}

}  // namespace

void EntryFields::clear() {
  object = false;
  for (const EntryMember& m : ENTRY_MEMBERS) {
    // Members without a pointer are skipped here, so entities and size are reset separately below.
    if (m.text) (this->*m.text).clear();
    if (m.list) (this->*m.list).clear();
  }
  entities.clear();
  size.reset();
}

std::optional<std::size_t> read_member(std::string_view key) {
  for (std::size_t i = 0; i < ENTRY_MEMBERS.size(); ++i) {
    const EntryMember& m = ENTRY_MEMBERS[i];
    // Members with no read kind never match: "status" is in the table yet gives nullopt.
    if (m.name.size() == key.size() && m.read != MemberRead::none && m.name == key) return i;
  }
  return std::nullopt;
}

Json make_index_entry(const Json& meta) {
  Json entry = Json::object();
  if (!meta.is_object()) return entry;
  for (const EntryMember& m : ENTRY_MEMBERS) {
    auto it = meta.find(m.name);
    // Values are copied as they are; keys of the meta outside the table are dropped.
    if (it != meta.end()) entry[std::string(m.name)] = *it;
  }
  auto s = entry.find("summary");
  if (s != entry.end() && s->is_string()) {
    const std::string& text = s->get_ref<const std::string&>();
    std::string_view cut = cut_chars(text, SUMMARY_CHARS);
    // Replaced only when cut_chars shortened it, so a summary of 1500 characters keeps its first
    // 1200.
    if (cut.size() != text.size()) *s = std::string(cut);
  }
  return entry;
}

void fields_from_json(const Json& e, EntryFields& out) {
  // Cleared first, so a non-object entry leaves every field missing and `object` false.
  out.clear();
  if (!e.is_object()) return;
  out.object = true;
  for (const EntryMember& m : ENTRY_MEMBERS) {
    switch (m.read) {
      case MemberRead::none:
        break;
      case MemberRead::text:
        out.*m.text = json_str(e, m.name);
        break;
      case MemberRead::list:
        elements_of(e, m.name, out.*m.list);
        break;
      case MemberRead::entities: {
        auto ents = e.find(m.name);
        if (ents != e.end() && ents->is_object())
          for (std::string_view k : ENTITY_LISTS) elements_of(*ents, k, out.entities);
        break;
      }
      case MemberRead::size: {
        auto size = e.find(m.name);
        if (size == e.end()) break;
        // Only non-negative integers count: 42 gives 42, while -3, 1.5 or "42" leave size empty.
        if (size->is_number_unsigned()) {
          out.size = size->get<std::uint64_t>();
        } else if (size->is_number_integer() && size->get<std::int64_t>() >= 0) {
          out.size = static_cast<std::uint64_t>(size->get<std::int64_t>());
        }
        break;
      }
    }
  }
}

}  // namespace bc

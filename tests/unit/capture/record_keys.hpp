#pragma once
// The key order of a capture's record, for the tests that pin it.

#include <string>

#include "text/json.hpp"

namespace bc::testing {

// The record's keys, then its files roles, in the order meta.json holds them.
inline std::string key_order(const Json& m) {
  std::string out;
  for (const auto& el : m.items()) out += (out.empty() ? "" : ",") + el.key();
  out += " | files:";
  for (const auto& el : m["files"].items()) out += el.key() + ",";
  return out;
}

// The keys every new record starts with.
inline const std::string RECORD_KEYS =
    "id,type,title,source,source_host,created,updated,status,summary,key_points,keywords,entities,dates,"
    "category,notes,tags,files,size,text_chars,duration,pages,error,ai,origin";

}  // namespace bc::testing

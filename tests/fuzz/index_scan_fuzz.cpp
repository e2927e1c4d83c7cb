// Differential fuzz target of the index scanner: each input is read as index.json by the
// scanner and by the JSON reader, which must agree on it: both refuse it, or both give the
// same entries, and an entry's text is taken for the writer's own exactly when it is the
// pretty form of its value. Each input is tried as a whole file and as the entry of a
// file; some as a file behind white space that ends the first read inside the input.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "store/index_scan.hpp"
#include "support/entry_oracle.hpp"
#include "text/json.hpp"
#include "text/unicode.hpp"

namespace bc {
namespace {

// What the scan's first read asks for: its 2 MiB buffer less one byte kept spare.
constexpr std::size_t FIRST_READ = (2u << 20) - 1;

[[noreturn]] void fail(const char* what, std::size_t pad, std::string_view text) {
  std::fprintf(stderr, "scanner and JSON reader differ: %s\nfile: %zu spaces, then %zu bytes: %.*s\n", what, pad,
               text.size(), static_cast<int>(std::min<std::size_t>(text.size(), 4096)), text.data());
  std::abort();
}
#define BC_AGREE(cond)                           \
  do {                                           \
    if (!(cond)) fail(#cond, pad.size(), text); \
  } while (0)

// A descriptor of a file that holds `pad` and then `text`, or -1.
int file_of(std::string_view pad, std::string_view text) {
  const int fd = ::memfd_create("index.json", MFD_CLOEXEC);
  if (fd < 0) return -1;
  for (std::string_view piece : {pad, text}) {
    for (std::size_t at = 0; at < piece.size();) {
      const ssize_t n = ::write(fd, piece.data() + at, piece.size() - at);
      if (n <= 0) {
        ::close(fd);
        return -1;
      }
      at += static_cast<std::size_t>(n);
    }
  }
  return fd;
}

struct Member {
  std::string key, text;
};

// The file of `pad` (white space) and then `text` through both readers.
void check_file(std::string_view pad, std::string_view text) {
  const int fd = file_of(pad, text);
  if (fd < 0) std::abort();
  // Readers of index.json skip every U+FEFF at its start. White space before the text is
  // the same to the JSON reader however long it is (and leaves no mark at the start).
  const std::optional<Json> parsed = parse_json(pad.empty() ? std::string(skip_bom(text)) : " " + std::string(text));
  const bool reader_ok = parsed && parsed->is_object();
  // The text of a value the scan gives, found by its offsets.
  const auto at = [&](const ScannedMember& m) {
    return m.value_off < pad.size() ? std::string_view() : text.substr(m.value_off - pad.size(), m.value_len);
  };

  // The scan that checks every value as it goes.
  std::vector<Member> checked;
  const ScanResult whole = scan_index(fd, [&](const ScannedMember& m) {
    BC_AGREE(at(m) == m.text);
    checked.push_back({m.key, std::string(m.text)});
  });
  BC_AGREE(whole != ScanResult::read_error);
  BC_AGREE((whole == ScanResult::ok) == reader_ok);

  // The store's way: the scan only delimits, then each text is decoded on its own.
  std::vector<Member> delimited;
  const ScanResult members = scan_index_members(fd, [&](const ScannedMember& m) {
    BC_AGREE(at(m) == m.text);
    delimited.push_back({m.key, std::string(m.text)});
  });
  ::close(fd);
  BC_AGREE(members != ScanResult::read_error);
  bool decoded = members == ScanResult::ok;
  std::map<std::string, std::vector<std::string>> got;
  for (const Member& m : delimited) {
    EntryFields f;
    const bool ok = decode_entry(m.text, f);
    BC_AGREE(ok == member_value_ok(m.text));
    if (!ok) {
      decoded = false;
      continue;
    }
    got[m.key] = all_of(f);  // of a key given twice the later one counts
    const std::optional<Json> value = parse_json(m.text);
    BC_AGREE(value.has_value());
    BC_AGREE(in_written_form(m.text) == (own_form(*value) == m.text));
  }
  BC_AGREE(decoded == reader_ok);
  if (!reader_ok) return;

  BC_AGREE(checked.size() == delimited.size());
  for (std::size_t i = 0; i < checked.size(); ++i)
    BC_AGREE(checked[i].key == delimited[i].key && checked[i].text == delimited[i].text);
  std::map<std::string, std::vector<std::string>> want;
  for (const auto& [key, value] : parsed->items()) {
    EntryFields f;
    fields_from_json(value, f);
    want[key] = all_of(f);
  }
  BC_AGREE(got == want);
}

}  // namespace
}  // namespace bc

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string spaces(bc::FIRST_READ, ' ');
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  bc::check_file({}, input);
  const std::string entry = "{\"20240101-000000-000001\": " + std::string(input) + "}";
  bc::check_file({}, entry);
  // One input in 32 (the 2 MiB before the text cost fifty others) also with the first read
  // ending inside it, at a place among its first 64 bytes (where the steps but the one per
  // member lie) that the sum of its bytes chooses.
  if (size % 32 == 1) {
    std::size_t sum = 0;
    for (std::size_t i = 0; i < size; ++i) sum += data[i];
    bc::check_file(std::string_view(spaces).substr(sum % std::min<std::size_t>(size + 1, 64)), input);
  }
  return 0;
}

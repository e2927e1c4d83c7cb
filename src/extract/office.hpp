#pragma once
// The plain text of office documents (docx, odt, pptx, xlsx): ZIP archives of XML parts
// whose body parts are picked by name and stripped of their tags.
//
// Pure functions over the bytes given; any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct zip;  // libzip's archive handle (zip_t)

namespace bc {

// The text of the document, after normalize_text. `ext` is the file's extension in lower
// case without the dot: "docx", "odt", "pptx"; any other value reads the parts of a
// spreadsheet (xlsx). Never fails: bytes that are not a readable archive, or whose body
// parts are missing, damaged or not UTF-8, give "" (or the text of the parts that could
// be read).
//
// Memory is bounded: an entry is read up to 256 MiB uncompressed and all chosen entries
// together up to 512 MiB; an entry that goes beyond either cap is skipped like a damaged one.
std::string office_text(std::string_view bytes, std::string_view ext);

// The names of the archive's entries in central-directory order, without those that
// cannot be opened (encrypted ones, for example). `archive` stays owned by the caller.
std::vector<std::string> archive_entry_names(zip* archive);

// True when the whole name matches ^ppt/slides/slide\d+\.xml$ (case-sensitive).
bool is_slide_entry(std::string_view name);

// True for "xl/sharedStrings.xml" and names matching ^xl/worksheets/sheet\d+\.xml$.
bool is_sheet_entry(std::string_view name);

// The first run of digits in `name` as an unsigned 32-bit number; 0 when there is none,
// when it is above 4294967295, or when it holds digits other than 0-9.
std::uint32_t part_number(std::string_view name);

}  // namespace bc

#pragma once
// The text of a PDF file, read in a helper process (bramblecove-pdftext) so that a
// damaged or hostile file can neither crash nor hang the caller.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "extract/extracted.hpp"

namespace bc {

// The text (after normalize_text), the page count and, when little text came out, the
// "may be scanned" note. Never fails: an unreadable or hostile file, one that needs a
// password to open, a missing helper program or one that runs out of time or memory
// gives an empty text, with the page count and the note still worked out from the
// bytes. An encrypted file that opens without a password (an owner password only) is
// read like any other.
//
// Blocks for as long as the helper runs (at most about a minute); call it from the
// pool for blocking work. Thread-safe.
//
// The helper is found through the environment variable BRAMBLECOVE_PDFTEXT (a path),
// else beside the running executable.
Extracted pdf_text(std::string_view bytes);

// The number of page objects ("/Type /Page", not "/Type /Pages") written out in the
// file's bytes; page objects inside compressed object streams are not seen.
std::uint64_t pdf_page_count(std::string_view bytes);

// The note for a text of `chars` characters from a file of `file_size` bytes with
// `pages` pages; empty when there is nothing to say.
std::string pdf_note(std::size_t chars, std::uint64_t pages, std::size_t file_size);

// Runs the helper program `tool` on `bytes` and answers the text it read, the pages
// separated by a blank line, before any normalising. nullopt when the helper could not
// start, failed, crashed, ran out of `timeout` or memory, or answered anything but a
// complete reply. Blocks; thread-safe.
std::optional<std::string> run_pdf_text_tool(std::string_view bytes, const std::filesystem::path& tool,
                                             std::chrono::milliseconds timeout);

}  // namespace bc

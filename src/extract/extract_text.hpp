#pragma once
// Reads the text out of a stored file, choosing the reader by the extension of a file
// name. Blocks (reads the whole file, may run the PDF helper): call it on the pool for
// blocking work. Holds no state, writes nothing; any thread.

#include <filesystem>
#include <string>
#include <string_view>

#include "extract/extracted.hpp"

namespace bc {

// Never fails: a problem shows as an empty or partial text and, for an unreadable file,
// an unread type or an old .doc, a note for the user. `name` decides the reader (its
// extension, any case); `path` is what is read.
Extracted extract_text(const std::filesystem::path& path, std::string_view name);

// The readers behind extract_text, on the file's bytes.
std::string plain_text_of(std::string_view bytes);
std::string html_text_of(std::string_view bytes, std::string_view name);
std::string rtf_text_of(std::string_view bytes);
std::string doc_text_of(std::string_view bytes);

// Each byte becomes one character: printable ASCII, tab, line feed and carriage return
// stay, every other byte becomes a space. The result is as long as the input.
std::string doc_text_sieve(std::string_view bytes);

}  // namespace bc

#pragma once
// Text cleaners and file kinds shared by capture, extraction and the AI step.
// Pure functions; any thread. Inputs that are text must be valid UTF-8.

#include <string>
#include <string_view>

#include "text/regex.hpp"

namespace bc {

// The shared patterns, each compiled on first use (thread-safe) and kept for the life
// of the process.
const Regex& SPACE_RE();        // \s+
const Regex& BLANK_LINES_RE();  // \s*\n\s*\n[\s\n]*
const Regex& BOILERPLATE_RE();  // \b(menu|navbar|...)\b
const Regex& HSPACE_RE();       // [ \t\x0B\x0C\u00A0]+
const Regex& DASH_RE();         // \s*[\u2014\u2013]\s*

// Runs of horizontal space become one space, two or more blank lines become one, trimmed.
std::string normalize_text(std::string_view text);

// Em and en dashes (with the space around them) become ", ", curly quotes plain; trimmed.
std::string tidy_text(std::string_view text);

// Bytes as text: UTF-8 when the whole input is valid UTF-8, else one character per byte
// (ISO-8859-1). A byte-order mark is kept.
std::string decode_text(std::string_view bytes);

// The lower-cased extension of the last component of `name` ("" when there is none).
std::string file_ext(std::string_view name);

// "image/jpeg", "image/png", "image/gif", "image/webp" for jpg/jpeg/png/gif/webp, else "".
std::string image_mime(std::string_view name);

// The MIME type of an audio or video file by extension, "application/octet-stream" when unknown.
std::string media_mime(std::string_view name);

// "image", "audio", "video" or "document" by extension and MIME type (may be empty).
std::string item_kind(std::string_view name, std::string_view mime);

}  // namespace bc

#pragma once
// The files of assets/ (templates, app.js, app.css), built into the program.
//
// The data is static and read-only: the views stay valid for the whole process and may
// be used from any thread. Names are paths relative to assets/, e.g. "app.js".

#include <string_view>

namespace bc::assets {

// The bytes of the named asset; empty when there is none (use exists() to tell an empty
// file from a missing one).
std::string_view find(std::string_view name);

bool exists(std::string_view name);

}  // namespace bc::assets

#pragma once
// How the thumbnail helper (bramblecove-thumbnail) is asked and how it answers.
//
//   bramblecove-thumbnail <format> <copy>...
//
// reads the image on its standard input (a regular file) with the decoder of <format>,
// one of the format words below, and makes each <copy> asked for (the thumbnail, the
// AI copy) from it. Its reply is that of extract/helper_process.hpp after the magic line
// below: one part for each copy, in the order asked, holding the JPEG file, or nothing
// when that copy could not be made.

#include <string_view>

#include "extract/helper_process.hpp"

namespace bc {

inline constexpr std::string_view THUMBNAIL_FRAMES_MAGIC = "BCIMG1\n";

inline constexpr std::string_view FORMAT_JPEG = "jpeg";
inline constexpr std::string_view FORMAT_PNG = "png";
inline constexpr std::string_view FORMAT_GIF = "gif";
inline constexpr std::string_view FORMAT_WEBP = "webp";

inline constexpr std::string_view COPY_THUMBNAIL = "thumb";
inline constexpr std::string_view COPY_AI = "ai";

}  // namespace bc

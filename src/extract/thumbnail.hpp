#pragma once
// JPEG copies of images: the item thumbnail and the reduced copy sent to the AI.
//
// Only JPEG, PNG, GIF (first frame) and WebP are decoded, the decoder chosen by the
// file name's extension, not by the content. An image that would need more than
// 512 MiB to decode is refused from its header, before any pixel is decoded.
// Both functions block (file I/O and decoding) and may be called from any thread.

#include <filesystem>

namespace bc {

// Writes `target` (replacing it): the top of `source` (at most 1.25 times as tall as
// it is wide) fitted into 480 x 480, as JPEG quality 82. True when the target was
// written. On false the target is as it was, unless writing it failed part-way.
bool make_thumbnail(const std::filesystem::path& source, const std::filesystem::path& target);

// Writes `target` (replacing it): the whole of `source` fitted into 2000 x 2000, as JPEG
// quality 85. True when the target was written; on false as for make_thumbnail.
bool make_ai_image(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace bc

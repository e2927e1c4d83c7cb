#pragma once
// JPEG copies of images: the item thumbnail and the reduced copy sent to the AI.
//
// Only JPEG, PNG, GIF (first frame) and WebP are decoded, the decoder chosen by the
// file name's extension, not by the content. An image that would need more than
// 512 MiB to decode is refused from its header, before any pixel is decoded. An empty
// file is refused without decoding.
//
// The decoding runs in a helper process (bramblecove-thumbnail) under limits on time and
// memory, so an image that crashes, hangs or aborts the image library gives no copy and
// leaves the caller running. The helper is found through the environment variable
// BRAMBLECOVE_THUMBNAIL (a path), else beside the running executable.
//
// Every function blocks (file I/O and the helper, at most about a minute) and may be
// called from any thread.

#include <filesystem>

namespace bc {

// Writes `target` (replacing it): the top of `source` (at most 1.25 times as tall as
// it is wide) fitted into 480 x 480, as JPEG quality 82. True when the target was
// written; on false the target is as it was.
bool make_thumbnail(const std::filesystem::path& source, const std::filesystem::path& target);

// Writes `target` (replacing it): the whole of `source` fitted into 2000 x 2000, as JPEG
// quality 85. True when the target was written; on false the target is as it was.
bool make_ai_image(const std::filesystem::path& source, const std::filesystem::path& target);

struct ImageCopies {
  bool thumb = false;  // the thumbnail was written
  bool ai = false;     // the AI copy was written
};

// make_thumbnail to `thumb_target` and make_ai_image to `ai_target` from one decoding
// helper; an empty target is not made.
ImageCopies make_image_copies(const std::filesystem::path& source, const std::filesystem::path& thumb_target,
                              const std::filesystem::path& ai_target);

}  // namespace bc

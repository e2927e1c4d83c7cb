/*
 * Makes the thumbnail and AI JPEG copies of an image by running the decoding helper on the opened
 * source file. The helper runs under limits on wall time, CPU time, memory and reply size. Each
 * part of its reply is then written to its target. make_thumbnail and make_ai_image call
 * make_image_copies with only one target.
 */
#include "extract/thumbnail.hpp"

#include <sys/stat.h>

#include <optional>
#include <string_view>

#include "extract/text.hpp"
#include "extract/thumbnail_frames.hpp"
#include "platform/fs.hpp"

namespace bc {
namespace {

constexpr std::string_view TOOL = "bramblecove-thumbnail";

constexpr std::chrono::milliseconds TIMEOUT{60'000};
constexpr unsigned CPU_SECONDS = 60;
// The decoding budget (512 MiB) with room for the library and its threads.
constexpr std::uint64_t MEMORY_LIMIT = 2ull << 30;
// Two copies of at most 2000 x 2000 pixels as JPEG.
constexpr std::size_t REPLY_LIMIT = 64u << 20;

std::optional<std::string_view> format_of(const std::filesystem::path& source) {
  const std::string ext = file_ext(source.string());
  if (ext == "jpg" || ext == "jpeg") return FORMAT_JPEG;
  if (ext == "png") return FORMAT_PNG;
  if (ext == "gif") return FORMAT_GIF;
  if (ext == "webp") return FORMAT_WEBP;
  return std::nullopt;
}

}  // namespace

ImageCopies make_image_copies(const std::filesystem::path& source, const std::filesystem::path& thumb_target,
                              const std::filesystem::path& ai_target) {
  ImageCopies made;
  const auto format = format_of(source);
  // No helper is started for an unsupported extension or when no copy is wanted.
  if (!format || (thumb_target.empty() && ai_target.empty())) return made;
  auto input = open_regular(source);
  struct stat st {};
  // A failed open or fstat, or an empty file, gives no copies.
  if (!input || fstat(input->get(), &st) != 0 || st.st_size == 0) return made;

  // argv holds the helper path and the format word, then one copy word per wanted target. That is
  // why the reply must have argv.size() - 2 parts.
  HelperRun run{.argv = {helper_path(TOOL, "BRAMBLECOVE_THUMBNAIL").string(), std::string(*format)},
                .input_fd = input->get(),
                .magic = THUMBNAIL_FRAMES_MAGIC,
                .reply_limit = REPLY_LIMIT,
                .timeout = TIMEOUT,
                .cpu_seconds = CPU_SECONDS,
                .memory_limit_bytes = MEMORY_LIMIT};
  if (!thumb_target.empty()) run.argv.emplace_back(COPY_THUMBNAIL);
  if (!ai_target.empty()) run.argv.emplace_back(COPY_AI);
  const auto parts = run_helper(run);
  // A reply with the wrong number of parts makes nothing, so no target is touched.
  if (!parts || parts->size() != run.argv.size() - 2) return made;

  std::size_t next = 0;
  // Parts are consumed in the order the copy words were added. `next` advances only for a
  // non-empty target, and an empty part means that copy was not made.
  auto store = [&](const std::filesystem::path& target) {
    if (target.empty()) return false;
    const std::string& jpeg = (*parts)[next++];
    return !jpeg.empty() && write_file(target, jpeg).has_value();
  };
  // These two calls must keep the order of the emplace_back calls above.
  made.thumb = store(thumb_target);
  made.ai = store(ai_target);
  return made;
}

bool make_thumbnail(const std::filesystem::path& source, const std::filesystem::path& target) {
  return !target.empty() && make_image_copies(source, target, {}).thumb;
}

bool make_ai_image(const std::filesystem::path& source, const std::filesystem::path& target) {
  return !target.empty() && make_image_copies(source, {}, target).ai;
}

}  // namespace bc

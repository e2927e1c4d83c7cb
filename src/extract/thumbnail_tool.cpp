// bramblecove-thumbnail: makes the JPEG copies of one image, as extract/thumbnail_frames.hpp
// describes. Exits 0 only after a complete reply; any other exit status means no copy
// could be made.
//
// Runs as a child of the server with limits on time and memory, so that an image that
// makes the image library abort, crash or hang takes only this process with it. Links
// nothing but the image library, so that its start stays cheap.

#include <unistd.h>
#include <vips/vips8>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "extract/thumbnail_frames.hpp"
#include "platform/write_all.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The image library keeps global state to the end of the process; that is not a leak of ours.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

namespace {

// The decoding budget: images whose full-size pixels would need more are refused from
// their header alone.
constexpr std::uint64_t DECODE_BUDGET = 512ull << 20;

enum class Format { Jpeg, Png, Gif, Webp };

std::optional<Format> format_named(std::string_view name) {
  if (name == bc::FORMAT_JPEG) return Format::Jpeg;
  if (name == bc::FORMAT_PNG) return Format::Png;
  if (name == bc::FORMAT_GIF) return Format::Gif;
  if (name == bc::FORMAT_WEBP) return Format::Webp;
  return std::nullopt;
}

struct Copy {
  int box;        // fitted into box x box
  bool crop_top;  // keep at most 1.25 times the width from the top
  int quality;
};

constexpr Copy THUMBNAIL{480, true, 82};
constexpr Copy AI_COPY{2000, false, 85};

// Opens the image on standard input with the decoder of `format`. Loading is lazy: only
// the header has been read when this returns. `shrink` (1, 2, 4 or 8) asks a JPEG decoder
// to scale down as it decodes.
vips::VImage load(Format format, int shrink) {
  // Each load reads the file from its start; a source never rewinds a descriptor it was given.
  if (lseek(0, 0, SEEK_SET) != 0) throw vips::VError("input is not a file");
  vips::VSource src = vips::VSource::new_from_descriptor(0);
  vips::VOption* opts =
      vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_ERROR);
  switch (format) {
    case Format::Jpeg:
      return vips::VImage::jpegload_source(src, shrink > 1 ? opts->set("shrink", shrink) : opts);
    case Format::Png:
      return vips::VImage::pngload_source(src, opts);
    case Format::Gif:
      return vips::VImage::gifload_source(src, opts);
    case Format::Webp:
      return vips::VImage::webpload_source(src, opts);
  }
  throw vips::VError("unknown format");
}

bool within_budget(const vips::VImage& img) {
  const auto w = static_cast<std::uint64_t>(std::max(0, img.width()));
  const auto h = static_cast<std::uint64_t>(std::max(0, img.height()));
  const auto bands = static_cast<std::uint64_t>(std::max(0, img.bands()));
  const auto sample = static_cast<std::uint64_t>(vips_format_sizeof(img.format()));
  // Each factor is below 2^31 (bands and sample are small), so the product cannot wrap
  // before it passes the budget when taken step by step.
  std::uint64_t bytes = w * h;
  if (h != 0 && bytes / h != w) return false;
  if (bytes > DECODE_BUDGET) return false;
  bytes *= bands * sample;
  return bytes <= DECODE_BUDGET;
}

std::uint32_t fit_side(double side, double ratio) {
  return static_cast<std::uint32_t>(std::max(1.0, std::round(side * ratio)));
}

// 8-bit sRGB with three bands: alpha is dropped as it is (no blending), grey is spread.
vips::VImage to_rgb8(vips::VImage img) {
  if (img.has_alpha()) img = img.extract_band(0, vips::VImage::option()->set("n", img.bands() - 1));
  try {
    img = img.colourspace(VIPS_INTERPRETATION_sRGB);
  } catch (const vips::VError&) {
    // An interpretation without a conversion (plain multiband): take the bands as they are.
  }
  if (img.bands() > 3) img = img.extract_band(0, vips::VImage::option()->set("n", 3));
  if (img.bands() == 2) img = img.extract_band(0);
  if (img.bands() == 1) img = img.bandjoin({img, img});
  if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
  return img;
}

std::string encode_jpeg(const vips::VImage& img, int quality) {
  void* data = nullptr;
  std::size_t size = 0;
  try {
    img.write_to_buffer(".jpg", &data, &size,
                        vips::VImage::option()
                            ->set("Q", quality)
                            ->set("interlace", false)
                            ->set("optimize_coding", false)
                            ->set("strip", true));
  } catch (const vips::VError&) {
    g_free(data);
    throw;
  }
  const std::unique_ptr<void, decltype(&g_free)> owned(data, &g_free);
  return std::string(static_cast<const char*>(data), size);
}

// The JPEG file of one copy; empty when it cannot be made.
std::string make_copy(Format format, const Copy& copy) {
  try {
    vips::VImage img = load(format, 1);
    if (!within_budget(img)) return {};
    const int w = img.width();
    const int h = img.height();
    if (w <= 0 || h <= 0) return {};
    const int keep_h = copy.crop_top ? static_cast<int>(std::min<double>(h, std::floor(1.25 * w))) : h;
    const double ratio = std::min(static_cast<double>(copy.box) / w, static_cast<double>(copy.box) / keep_h);
    const std::uint32_t tw = fit_side(w, ratio);
    const std::uint32_t th = fit_side(keep_h, ratio);

    // Let the JPEG decoder do the first, block-averaging part of a large reduction,
    // leaving at least a factor of two for the final resize.
    int shrink = 1;
    if (format == Format::Jpeg) {
      const double factor = std::min(static_cast<double>(w) / tw, static_cast<double>(keep_h) / th);
      shrink = factor >= 16 ? 8 : factor >= 8 ? 4 : factor >= 4 ? 2 : 1;
    }
    int crop_h = keep_h;
    if (shrink > 1) {
      img = load(format, shrink);
      crop_h = std::clamp(static_cast<int>(std::lround(static_cast<double>(keep_h) * img.height() / h)), 1,
                          img.height());
    }
    if (crop_h < img.height()) img = img.extract_area(0, 0, img.width(), crop_h);
    img = to_rgb8(img);

    const double hscale = static_cast<double>(tw) / img.width();
    const double vscale = static_cast<double>(th) / img.height();
    if (img.width() != static_cast<int>(tw) || img.height() != static_cast<int>(th)) {
      img = img.resize(hscale,
                       vips::VImage::option()->set("vscale", vscale)->set("kernel", VIPS_KERNEL_LINEAR));
    }
    // Rounding inside the resampler may miss the exact size by a pixel.
    if (img.width() != static_cast<int>(tw) || img.height() != static_cast<int>(th)) {
      img = img.embed(0, 0, std::max<int>(img.width(), tw), std::max<int>(img.height(), th),
                      vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
      img = img.extract_area(0, 0, tw, th);
    }
    // Encoded into memory: the image decodes lazily, so a source that fails half-way
    // fails here, before anything is answered.
    return encode_jpeg(img, copy.quality);
  } catch (const std::exception&) {
    return {};
  }
}

int run(int argc, char** argv) {
  if (argc < 3) return 2;
  const auto format = format_named(argv[1]);
  if (!format) return 2;
  // The four loaders are built into the library. Its optional modules (ImageMagick, PDF,
  // HEIF and more) would be loaded at every start from the install prefix, costing more
  // than a small thumbnail and bringing decoders no outside file is meant to reach: a
  // prefix that does not exist keeps them out.
  if (setenv("VIPSHOME", "/nonexistent", 1) != 0) return 3;
  if (VIPS_INIT(argv[0]) != 0) return 3;
  // Nothing is read twice through the cache, and a warning has no reader.
  vips_cache_set_max(0);
  g_log_set_handler(
      "VIPS", G_LOG_LEVEL_WARNING, [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);

  std::string out(bc::THUMBNAIL_FRAMES_MAGIC);
  for (int i = 2; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name != bc::COPY_THUMBNAIL && name != bc::COPY_AI) return 2;
    bc::append_reply_part(out, make_copy(*format, name == bc::COPY_THUMBNAIL ? THUMBNAIL : AI_COPY));
  }
  out.append(bc::HELPER_REPLY_END);
  return bc::write_all(1, out).has_value() ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (...) {
    return 5;
  }
}

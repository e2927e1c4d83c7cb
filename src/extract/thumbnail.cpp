#include "extract/thumbnail.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <vips/vips8>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "extract/text.hpp"
#include "platform/fs.hpp"

namespace bc {
namespace {

// The decoding budget: images whose full-size pixels would need more are refused from
// their header alone.
constexpr std::uint64_t DECODE_BUDGET = 512ull << 20;

enum class Format { Jpeg, Png, Gif, Webp };

std::optional<Format> format_of(const std::filesystem::path& source) {
  const std::string ext = file_ext(source.string());
  if (ext == "jpg" || ext == "jpeg") return Format::Jpeg;
  if (ext == "png") return Format::Png;
  if (ext == "gif") return Format::Gif;
  if (ext == "webp") return Format::Webp;
  return std::nullopt;
}

bool vips_ready() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    ok = VIPS_INIT("bramblecove") == 0;
    if (ok) {
      // Cached operations would keep decoded images alive after the call, and a file
      // rewritten under the same name could be answered from the cache.
      vips_cache_set_max(0);
      // The reasons for a failure are not reported to callers; keep them off the console.
      g_log_set_handler(
          "VIPS", G_LOG_LEVEL_WARNING, [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    }
  });
  return ok;
}

// Opens `source` with the decoder of `format`. Loading is lazy: only the header has been
// read when this returns. `shrink` (1, 2, 4 or 8) asks a JPEG decoder to scale down as
// it decodes.
vips::VImage load(const std::filesystem::path& source, Format format, int shrink) {
  vips::VSource src = vips::VSource::new_from_file(source.c_str());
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

// The image is decoded lazily, so it is encoded into memory first: a source that fails
// to decode half-way leaves an existing target as it was, and so does a failed write. The encoded file is
// small (at most 2000 x 2000 pixels).
bool write_jpeg(const vips::VImage& img, const std::filesystem::path& target, int quality) {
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
    return false;
  }
  const std::unique_ptr<void, decltype(&g_free)> owned(data, &g_free);
  return write_file(target, std::string_view(static_cast<const char*>(data), size)).has_value();
}

bool make_jpeg(const std::filesystem::path& source, const std::filesystem::path& target, int box,
               bool crop_top, int quality) {
  const auto format = format_of(source);
  if (!format || !vips_ready()) return false;
  try {
    vips::VImage img = load(source, *format, 1);
    if (!within_budget(img)) return false;
    const int w = img.width();
    const int h = img.height();
    if (w <= 0 || h <= 0) return false;
    const int keep_h = crop_top ? static_cast<int>(std::min<double>(h, std::floor(1.25 * w))) : h;
    const double ratio = std::min(static_cast<double>(box) / w, static_cast<double>(box) / keep_h);
    const std::uint32_t tw = fit_side(w, ratio);
    const std::uint32_t th = fit_side(keep_h, ratio);

    // Let the JPEG decoder do the first, block-averaging part of a large reduction,
    // leaving at least a factor of two for the final resize.
    int shrink = 1;
    if (*format == Format::Jpeg) {
      const double factor = std::min(static_cast<double>(w) / tw, static_cast<double>(keep_h) / th);
      shrink = factor >= 16 ? 8 : factor >= 8 ? 4 : factor >= 4 ? 2 : 1;
    }
    int crop_h = keep_h;
    if (shrink > 1) {
      img = load(source, *format, shrink);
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
    return write_jpeg(img, target, quality);
  } catch (const vips::VError&) {
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool make_thumbnail(const std::filesystem::path& source, const std::filesystem::path& target) {
  return make_jpeg(source, target, 480, true, 82);
}

bool make_ai_image(const std::filesystem::path& source, const std::filesystem::path& target) {
  return make_jpeg(source, target, 2000, false, 85);
}

}  // namespace bc

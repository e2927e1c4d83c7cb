// PDF text and thumbnails against the command-line tools they are measured by:
// pdftotext (poppler-utils) and vipsthumbnail (libvips-tools), in the same run.
//
//   cmake -S . -B build-bench-pdf -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRAMBLECOVE_BENCH=ON
//   -DBRAMBLECOVE_TESTS=OFF ninja -C build-bench-pdf extract_pdf_bench
//   build-bench-pdf/extract_pdf_bench
//
// pdf_text and pdftotext both start a process per document, and so do make_thumbnail
// (its decoding helper, bramblecove-thumbnail) and vipsthumbnail; libvips' own thumbnail
// operation is also measured in this process. After the benchmarks, make_thumbnail and
// vipsthumbnail run in turns on a photo, a screenshot, a WebP and a GIF, and the median
// of the paired ratios is printed for each.

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <vips/vips8>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "extract/pdf.hpp"
#include "extract/thumbnail.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "../tests/support/pdf_bytes.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path& work_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("bc-extract-bench-" + std::to_string(getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// A text PDF of `pages` pages, 45 lines of prose each, with a correct xref table.
std::string make_pdf(int pages) {
  const std::string words[] = {"archive", "capture", "summary", "folder", "reading", "quiet",
                               "river",   "lantern", "harbour", "meadow", "signal",  "paper"};
  std::vector<std::string> objects;
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  unsigned seed = 7;
  for (int i = 0; i < pages; ++i) {
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
        "/Contents " +
        std::to_string(5 + 2 * i) + " 0 R >>");
    std::string stream = "BT /F1 10 Tf 50 750 Td";
    for (int line = 0; line < 45; ++line) {
      std::string text;
      while (text.size() < 90) {
        seed = seed * 1103515245u + 12345u;
        text += words[(seed >> 16) % 12] + " ";
      }
      stream += " (" + text + ") Tj 0 -15 Td";
    }
    stream += " ET";
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream +
                      "\nendstream");
  }
  return bc::pdf_from_objects(objects);
}

const std::string& pdf_bytes() {
  static const std::string bytes = make_pdf(100);
  return bytes;
}

const fs::path& pdf_path() {
  static const fs::path p = [] {
    fs::path f = work_dir() / "doc.pdf";
    bc::write_file(f, pdf_bytes()).value();
    return f;
  }();
  return p;
}

const fs::path& jpeg_path() {
  static const fs::path p = [] {
    if (VIPS_INIT("extract_pdf_bench") != 0) std::abort();
    fs::path f = work_dir() / "photo.jpg";
    // A 4000 x 3000 photo-like image: smooth gradients with noise, so the JPEG is not trivial.
    vips::VImage x = vips::VImage::xyz(4000, 3000);
    vips::VImage grad = (x[0] * 0.05 + x[1] * 0.07);
    vips::VImage noise = vips::VImage::gaussnoise(4000, 3000, vips::VImage::option()->set("sigma", 20));
    vips::VImage rgb = vips::VImage::bandjoin({grad + noise, grad * 0.5 + noise, 255 - grad * 0.3 + noise});
    rgb.cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .jpegsave(f.c_str(), vips::VImage::option()->set("Q", 90));
    return f;
  }();
  return p;
}

// A photo-like image of w x h (smooth gradients with noise) saved to `name`.
fs::path make_image(const std::string& name, int w, int h) {
  jpeg_path();  // starts the library
  const fs::path f = work_dir() / name;
  vips::VImage x = vips::VImage::xyz(w, h);
  vips::VImage grad = (x[0] * 0.05 + x[1] * 0.07);
  vips::VImage noise = vips::VImage::gaussnoise(w, h, vips::VImage::option()->set("sigma", 20));
  vips::VImage rgb = vips::VImage::bandjoin({grad + noise, grad * 0.5 + noise, 255 - grad * 0.3 + noise});
  rgb.cast(VIPS_FORMAT_UCHAR)
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
      .write_to_file(f.c_str());
  return f;
}

// make_thumbnail / vipsthumbnail for `image`: the median of `pairs` ratios of runs taken
// one right after the other, so that both see the same load on the machine.
void paired_thumbnail_ratio(const char* what, const fs::path& image, int pairs) {
  const fs::path ours = work_dir() / "paired-ours.jpg";
  const fs::path theirs = work_dir() / "paired-theirs.jpg";
  bc::ProcessSpec spec;
  spec.argv = {"vipsthumbnail", image.string(), "--size", "480x480", "-o", theirs.string() + "[Q=82,strip]"};
  using Clock = std::chrono::steady_clock;
  std::vector<double> ratio, a_ms, b_ms;
  for (int i = 0; i < pairs; ++i) {
    const auto t0 = Clock::now();
    const bool made = bc::make_thumbnail(image, ours);
    const auto t1 = Clock::now();
    auto r = bc::run_process(spec);
    const auto t2 = Clock::now();
    if (!made || !r || !r->success()) {
      std::printf("%-34s failed (ours %d, vipsthumbnail %d)\n", what, made, r && r->success());
      return;
    }
    const double a = std::chrono::duration<double, std::milli>(t1 - t0).count();
    const double b = std::chrono::duration<double, std::milli>(t2 - t1).count();
    a_ms.push_back(a);
    b_ms.push_back(b);
    ratio.push_back(a / b);
  }
  const auto med = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("%-34s make_thumbnail %7.1f ms, vipsthumbnail %7.1f ms, ratio %.2f (median of %d pairs)\n",
              what, med(a_ms), med(b_ms), med(ratio), pairs);
}

void BM_PdfText_pdf_text(benchmark::State& state) {
  const std::string& bytes = pdf_bytes();
  std::size_t chars = 0;
  for (auto _ : state) {
    bc::Extracted e = bc::pdf_text(bytes);
    chars = e.text.size();
    benchmark::DoNotOptimize(e);
  }
  if (chars == 0) state.SkipWithError("no text: is bramblecove-pdftext built beside the benchmark?");
  state.counters["text_bytes"] = static_cast<double>(chars);
}

void BM_PdfText_pdftotext(benchmark::State& state) {
  bc::ProcessSpec spec;
  spec.argv = {"pdftotext", pdf_path().string(), "-"};
  spec.capture_stdout = true;
  std::size_t chars = 0;
  for (auto _ : state) {
    auto r = bc::run_process(spec);
    if (!r || !r->success()) {
      state.SkipWithError("pdftotext failed");
      break;
    }
    chars = r->out.size();
  }
  state.counters["text_bytes"] = static_cast<double>(chars);
}

void BM_Thumbnail_make_thumbnail(benchmark::State& state) {
  const fs::path out = work_dir() / "ours.jpg";
  for (auto _ : state) {
    if (!bc::make_thumbnail(jpeg_path(), out)) {
      state.SkipWithError("make_thumbnail failed");
      break;
    }
  }
}

void BM_Thumbnail_vipsthumbnail(benchmark::State& state) {
  const fs::path out = work_dir() / "theirs.jpg";
  bc::ProcessSpec spec;
  spec.argv = {
      "vipsthumbnail", jpeg_path().string(), "--size", "480x480", "-o", out.string() + "[Q=82,strip]"};
  for (auto _ : state) {
    auto r = bc::run_process(spec);
    if (!r || !r->success()) {
      state.SkipWithError("vipsthumbnail failed");
      break;
    }
  }
}

// The same library's own thumbnail operation in this process, without vipsthumbnail's
// start-up: the fairer reference for the in-process make_thumbnail.
void BM_Thumbnail_vips_thumbnail_in_process(benchmark::State& state) {
  const fs::path out = work_dir() / "lib.jpg";
  for (auto _ : state) {
    vips::VImage::thumbnail(jpeg_path().c_str(), 480, vips::VImage::option()->set("height", 480))
        .jpegsave(out.c_str(), vips::VImage::option()->set("Q", 82)->set("strip", true));
  }
}

}  // namespace

BENCHMARK(BM_PdfText_pdf_text)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PdfText_pdftotext)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Thumbnail_make_thumbnail)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Thumbnail_vipsthumbnail)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Thumbnail_vips_thumbnail_in_process)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// pdf_text and make_thumbnail find their helpers beside this benchmark (or through
// BRAMBLECOVE_PDFTEXT and BRAMBLECOVE_THUMBNAIL).
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nthumbnails, make_thumbnail / vipsthumbnail:\n");
  paired_thumbnail_ratio("photo 4000 x 3000 JPEG", jpeg_path(), 31);
  paired_thumbnail_ratio("screenshot 1280 x 900 PNG", make_image("shot.png", 1280, 900), 31);
  paired_thumbnail_ratio("picture 1000 x 800 WebP", make_image("pic.webp", 1000, 800), 31);
  paired_thumbnail_ratio("picture 640 x 480 GIF", make_image("pic.gif", 640, 480), 31);
  std::error_code ec;
  fs::remove_all(work_dir(), ec);
  return 0;
}

/*
 * Tests the two image copies made through libvips: a thumbnail that fits a 480-pixel box and a
 * larger AI copy, both written as baseline JPEG. Sources are drawn with libvips into a per-test
 * temporary directory, so each case sets its own size, bands and format, and the fixture turns off
 * the libvips operation cache once per suite. The checks cover output sizes and colours, the
 * decoding budget, refusal of mismatched or broken files, and that a failure leaves an existing
 * target untouched. They also cover the helper process that does the decoding: its BCIMG1 reply
 * frames with P-length parts and a closing E, its CPU and address-space limits, and that an abort
 * inside it does not end the caller.
 */
#include "extract/thumbnail.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips8>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "extract/thumbnail_frames.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/sanitizer.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;
using vips::VImage;

// A bitwise CRC-32 with the reflected polynomial PNG uses, so that hand-made chunks pass a
// decoder's checksum. The mask 0u - (c & 1u) is all ones when the low bit is set and zero
// otherwise, which applies the polynomial without a branch.
std::uint32_t crc32(std::string_view data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Most significant byte first, the order in which PNG stores lengths and dimensions.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// A chunk is its data length, type, data, and a CRC over type plus data; the length does not count
// the type.
std::string png_chunk(std::string_view type, std::string_view data) {
  std::string body = std::string(type) + std::string(data);
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc32(body));
}

class ThumbnailTest : public ::testing::Test {
 protected:
  // VIPS_INIT must succeed before any VImage is made, and the ASSERT stops the suite's setup
  // otherwise.
  static void SetUpTestSuite() {
    ASSERT_EQ(VIPS_INIT("thumbnail_test"), 0);
    // The copies are read back under names used again and again.
    vips_cache_set_max(0);
  }

  void SetUp() override {
    // The test name keeps cases from meeting each other's files, and the pid keeps parallel runs
    // apart.
    dir_ = fs::temp_directory_path() / ("bc-thumb-test-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A w x h image of one colour (bands 1, 3 or 4), written by libvips in the format of
  // the name's extension.
  fs::path write_image(const std::string& name, int w, int h, std::vector<double> colour) {
    // black gives an all-zero image with one band per colour value. Adding the vector sets every
    // pixel to that colour, and the cast then stores it as 8-bit values.
    VImage img = VImage::black(w, h, VImage::option()->set("bands", static_cast<int>(colour.size())));
    img = (img + colour).cast(VIPS_FORMAT_UCHAR);
    // Three or four bands are tagged as sRGB; a single band keeps the interpretation black gave
    // it.
    if (colour.size() >= 3) img = img.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    const fs::path p = dir_ / name;
    std::string ext = p.extension().string();
    for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Saving under "tmp" plus the lower-cased extension lets libvips choose the saver from that
    // extension whatever case the requested name uses; the rename then gives the file its real
    // name.
    std::string tmp = (dir_ / ("tmp" + ext)).string();
    img.write_to_file(tmp.c_str());
    fs::rename(tmp, p);
    return p;
  }

  // Set afresh in SetUp for each test and removed with its contents in TearDown.
  fs::path dir_;
};

struct Size {
  int w, h;
};

// The thumbnail's longer side becomes 480, scaled and rounded, with small sources enlarged. An
// image taller than 1.25 times its width is first cut from the top to that ratio: 1280 x 16000
// becomes 1280 x 1600 and then 384 x 480. The AI copy's longer side becomes 2000 without a crop,
// and 1280 x 900 scales by 0.375 to 480 x 337.5.
TEST_F(ThumbnailTest, FitsIntoTheBoxWithExactSizes) {
  struct Case {
    std::string name;
    int w, h;
    bool ai;
    Size out;
  } cases[] = {
      {"shot.png", 1280, 900, false, {480, 338}},    // 337.5 rounds up
      {"full.jpg", 1280, 16000, false, {384, 480}},  // cut to 1280 x 1600 first
      {"small.gif", 100, 100, false, {480, 480}},    // enlarged
      {"photo.jpeg", 4000, 3000, false, {480, 360}},
      {"photo.JPG", 4000, 3000, true, {2000, 1500}},
      {"wide.webp", 1000, 800, true, {2000, 1600}},  // enlarged
      {"strip.png", 10, 2000, false, {400, 480}},    // cut to 10 x 12
      {"tall.png", 10, 2000, true, {10, 2000}},      // the AI copy keeps the whole height
      {"dot.png", 1, 1, false, {480, 480}},
      {"line.png", 3000, 1, false, {480, 1}},  // at least one pixel
  };
  for (const auto& c : cases) {
    const fs::path src = write_image(c.name, c.w, c.h, {90, 140, 200});
    const fs::path out = dir_ / "out.jpg";
    ASSERT_TRUE(c.ai ? make_ai_image(src, out) : make_thumbnail(src, out)) << c.name;
    const VImage got = VImage::new_from_file(out.c_str());
    EXPECT_EQ(got.width(), c.out.w) << c.name;
    EXPECT_EQ(got.height(), c.out.h) << c.name;
    EXPECT_EQ(got.bands(), 3) << c.name;
    // The mean over the three bands must stay within 3 of the source colour's mean, allowing for
    // JPEG loss.
    EXPECT_NEAR(got.avg(), (90 + 140 + 200) / 3.0, 3) << c.name;
    fs::remove(out);
  }
}

TEST_F(ThumbnailTest, KeepsTheTopOfTallImages) {
  // White on top, black below: only the top 125 rows (1.25 x 100) survive the crop.
  VImage img = VImage::black(100, 2000, VImage::option()->set("bands", 3));
  // The white block goes in at the top-left corner. A crop keeping more than 125 rows would bring
  // black into the thumbnail and pull its minimum below 200.
  img = img.insert(VImage::black(100, 125, VImage::option()->set("bands", 3)) + 255, 0, 0)
            .cast(VIPS_FORMAT_UCHAR);
  const fs::path src = dir_ / "page.png";
  img.write_to_file(src.c_str());
  ASSERT_TRUE(make_thumbnail(src, dir_ / "thumb.jpg"));
  const VImage got = VImage::new_from_file((dir_ / "thumb.jpg").c_str());
  EXPECT_EQ(got.width(), 384);
  EXPECT_EQ(got.height(), 480);
  EXPECT_GT(got.min(), 200);
}

// A fully transparent pixel keeps its colour channels, because alpha is removed rather than
// composited, so red stays near 200 and green near 10. A single grey band is copied into all three
// output bands.
TEST_F(ThumbnailTest, AlphaIsDroppedWithoutBlendingAndGreyIsSpread) {
  const fs::path clear = write_image("clear.png", 64, 64, {200, 10, 10, 0});  // fully transparent red
  ASSERT_TRUE(make_thumbnail(clear, dir_ / "a.jpg"));
  const VImage a = VImage::new_from_file((dir_ / "a.jpg").c_str());
  EXPECT_EQ(a.bands(), 3);
  EXPECT_NEAR(a.extract_band(0).avg(), 200, 4);
  EXPECT_NEAR(a.extract_band(1).avg(), 10, 4);

  const fs::path grey = write_image("grey.png", 64, 64, {77});
  ASSERT_TRUE(make_thumbnail(grey, dir_ / "g.jpg"));
  const VImage g = VImage::new_from_file((dir_ / "g.jpg").c_str());
  EXPECT_EQ(g.bands(), 3);
  for (int b = 0; b < 3; ++b) EXPECT_NEAR(g.extract_band(b).avg(), 77, 2) << b;
}

TEST_F(ThumbnailTest, DecodableImageOverTheBudgetIsRefused) {
  // 24,000 x 24,000 grey pixels need 549 MiB: a little larger than the budget, but a valid
  // file that would decode. Just under the budget it is made.
  struct Case {
    int side;
    bool made;
  };
  // 23,000 squared is about 504 MiB of one-byte pixels and 24,000 squared about 549 MiB, so the
  // budget lies between the two.
  for (const auto [side, made] : {Case{24'000, false}, Case{23'000, true}}) {
    SCOPED_TRACE(side);
    const fs::path file = dir_ / ("grey-" + std::to_string(side) + ".png");
    // Fast compression and no filtering keep writing these very large images quick.
    VImage::black(side, side)
        .cast(VIPS_FORMAT_UCHAR)
        .pngsave(file.c_str(),
                 VImage::option()->set("compression", 1)->set("filter", VIPS_FOREIGN_PNG_FILTER_NONE));
    EXPECT_EQ(static_cast<bool>(make_thumbnail(file, dir_ / "t.jpg")), made);
  }
}

// The first quantisation value of a baseline JPEG written by libjpeg at quality q.
int dc_quant(const std::string& jpeg) {
  // The two marker bytes are followed by a two-byte length and a precision/table byte, so offset 5
  // is the table's first value; -1 means no table was found.
  const std::size_t dqt = jpeg.find("\xff\xdb");
  return dqt == std::string::npos ? -1 : static_cast<unsigned char>(jpeg[dqt + 5]);
}

TEST_F(ThumbnailTest, BaselineJpegAtTheirQualitiesWithoutMetadata) {
  const fs::path src = write_image("p.jpg", 800, 600, {10, 20, 30});
  const fs::path thumb = dir_ / "thumb.jpg";
  const fs::path ai = dir_ / "ai.jpg";
  // value() throws if the write failed, which would end the test before the check.
  write_file(thumb, std::string(100'000, 'x')).value();  // an older, larger file is replaced
  ASSERT_TRUE(make_thumbnail(src, thumb));
  ASSERT_TRUE(make_ai_image(src, ai));
  for (const auto& [path, dc] : {std::pair{thumb, 6}, std::pair{ai, 5}}) {  // 16 scaled for Q82 and Q85
    const std::string bytes = read_file(path).value();
    EXPECT_TRUE(bytes.starts_with("\xff\xd8")) << path;
    // 0xFFC0 is the baseline start-of-frame marker and 0xFFC2 the progressive one, both looked for
    // as raw byte pairs.
    EXPECT_NE(bytes.find("\xff\xc0"), std::string::npos) << "baseline frame " << path;
    EXPECT_EQ(bytes.find("\xff\xc2"), std::string::npos) << "progressive frame " << path;
    EXPECT_EQ(bytes.find("Exif"), std::string::npos) << path;
    EXPECT_EQ(dc_quant(bytes), dc) << path;
  }
}

// Every case must fail for both copies within 10 seconds: a mismatched extension, a format outside
// JPEG, PNG, GIF and WebP, no extension, a missing file, a cut-off file, non-image bytes, and a
// header whose size exceeds the budget.
TEST_F(ThumbnailTest, RefusesWhatItCannotOrMustNotDecode) {
  const fs::path jpeg = write_image("real.jpg", 200, 150, {1, 2, 3});
  const std::string jpeg_bytes = read_file(jpeg).value();
  auto put = [&](const std::string& name, const std::string& bytes) {
    write_file(dir_ / name, bytes).value();
    return dir_ / name;
  };
  // A valid PNG header claiming 100,000 x 100,000 RGB pixels (30 GB) over a tiny body.
  std::string ihdr = be32(100'000) + be32(100'000) + std::string("\x08\x02\x00\x00\x00", 5);
  // The body is a handful of bytes, far too little for the claimed pixels, so the only thing
  // tested is the size in the header.
  const std::string huge_png = std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) +
                               png_chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) +
                               png_chunk("IEND", "");
  struct Case {
    std::string name;
    fs::path source;
  } cases[] = {
      {"JPEG under a .png name", put("fake.png", jpeg_bytes)},
      {"format not decoded here", put("image.bmp", jpeg_bytes)},
      {"no extension", put("image", jpeg_bytes)},
      {"missing file", dir_ / "missing.jpg"},
      {"truncated JPEG", put("cut.jpg", jpeg_bytes.substr(0, jpeg_bytes.size() / 2))},
      {"not an image", put("text.gif", "GIF? no, just text")},
      {"header over the decoding budget", put("huge.png", huge_png)},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(make_thumbnail(c.source, dir_ / "t.jpg")) << c.name;
    EXPECT_FALSE(make_ai_image(c.source, dir_ / "a.jpg")) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir_ / "t.jpg"));  // nothing was decoded, so nothing was written
  // A target in a directory that does not exist cannot be written, and that is reported as false.
  EXPECT_FALSE(make_thumbnail(jpeg, dir_ / "no-such-dir" / "t.jpg"));
}

TEST_F(ThumbnailTest, DamagedPixelDataLeavesAnExistingTarget) {
  // The header reads, the pixel data does not: the failure comes half-way through the
  // decoding, and the target written before must survive it.
  std::string png = read_file(write_image("src.png", 300, 300, {100, 100, 100})).value();
  // Overwrites the middle third, well past the header at the start, so the header still reads and
  // decoding fails part-way through.
  for (std::size_t i = png.size() / 3; i < png.size() * 2 / 3; ++i) png[i] = static_cast<char>(i * 7);
  write_file(dir_ / "bad.png", png).value();
  // The target is rewritten before each attempt, so the AI path is checked on its own.
  for (bool ai : {false, true}) {
    const fs::path target = dir_ / "old.jpg";
    write_file(target, "earlier thumbnail").value();
    EXPECT_FALSE(ai ? make_ai_image(dir_ / "bad.png", target) : make_thumbnail(dir_ / "bad.png", target));
    EXPECT_EQ(read_file(target).value(), "earlier thumbnail") << (ai ? "AI copy" : "thumbnail");
  }
}

// One call gives both copies from the same source. An empty AI path makes only the thumbnail, and
// ai stays false.
TEST_F(ThumbnailTest, BothCopiesFromOneDecoding) {
  const fs::path src = write_image("photo.webp", 4000, 3000, {90, 140, 200});
  const ImageCopies made = make_image_copies(src, dir_ / "thumb.jpg", dir_ / "ai.jpg");
  ASSERT_TRUE(made.thumb);
  ASSERT_TRUE(made.ai);
  EXPECT_EQ(VImage::new_from_file((dir_ / "thumb.jpg").c_str()).width(), 480);
  EXPECT_EQ(VImage::new_from_file((dir_ / "ai.jpg").c_str()).width(), 2000);
  const ImageCopies thumb_only = make_image_copies(src, dir_ / "only.jpg", {});
  EXPECT_TRUE(thumb_only.thumb);
  EXPECT_FALSE(thumb_only.ai);
}

TEST_F(ThumbnailTest, EmptyAndCutOffImagesGiveNoCopyAndLeaveTheCallerRunning) {
  // Some of these make the image library abort (an empty GIF or WebP) rather than fail.
  struct Case {
    std::string name;
    std::string valid;  // a whole image of the same format
    std::size_t keep;   // bytes of it kept; npos keeps half
  };
  const std::string jpg = read_file(write_image("w.jpg", 300, 200, {50, 60, 70})).value();
  const std::string png = read_file(write_image("w.png", 300, 200, {50, 60, 70})).value();
  const std::string gif = read_file(write_image("w.gif", 300, 200, {50, 60, 70})).value();
  const std::string webp = read_file(write_image("w.webp", 300, 200, {50, 60, 70})).value();
  // npos is used as the marker for half the file, since no real byte count to keep can equal it.
  const std::size_t half = std::string::npos;
  const Case cases[] = {
      {"empty.jpg", jpg, 0},   {"EMPTY.JPEG", jpg, 0},  {"head.jpg", jpg, 12},   {"half.Jpg", jpg, half},
      {"empty.png", png, 0},   {"EMPTY.PNG", png, 0},   {"head.png", png, 12},   {"half.png", png, half},
      {"empty.gif", gif, 0},   {"EMPTY.GIF", gif, 0},   {"head.gif", gif, 12},   {"half.Gif", gif, half},
      {"empty.webp", webp, 0}, {"Empty.WebP", webp, 0}, {"head.webp", webp, 12}, {"half.WEBP", webp, half},
  };
  const fs::path target = dir_ / "old.jpg";
  for (const auto& c : cases) {
    // keep 12 leaves only the opening bytes of the format's header.
    const std::string bytes = c.valid.substr(0, c.keep == half ? c.valid.size() / 2 : c.keep);
    write_file(dir_ / c.name, bytes).value();
    write_file(target, "earlier copy").value();
    const ImageCopies made = make_image_copies(dir_ / c.name, target, dir_ / "ai.jpg");
    EXPECT_FALSE(made.thumb) << c.name;
    EXPECT_FALSE(made.ai) << c.name;
    EXPECT_EQ(read_file(target).value(), "earlier copy") << c.name;
    // The AI target never exists beforehand, so its absence shows that no partial file was left
    // behind.
    EXPECT_FALSE(fs::exists(dir_ / "ai.jpg")) << c.name;
  }
  // The whole images still make their copies afterwards.
  for (const char* name : {"w.jpg", "w.png", "w.gif", "w.webp"})
    EXPECT_TRUE(make_thumbnail(dir_ / name, dir_ / "t.jpg")) << name;
}

TEST_F(ThumbnailTest, TheLibraryAbortingEndsOnlyTheHelper) {
  // Past the empty-file check, Debian's libvips aborts on an empty GIF or WebP: the fault
  // the helper process is there for.
  const fs::path helper = fs::path(BC_BINARY_DIR) / "bramblecove-thumbnail";
  write_file(dir_ / "empty", "").value();
  for (const char* format : {"gif", "webp"}) {
    // The empty file goes in as the helper's standard input, fd 0. run_process reports the signal,
    // and SIGABRT shows that the abort really happens with this library.
    const UniqueFd input = open_regular(dir_ / "empty").value();
    ProcessSpec spec;
    spec.argv = {helper.string(), format, "thumb"};
    spec.pass_fds = {{input.get(), 0}};
    auto ran = run_process(spec);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->signal, SIGABRT) << format;
    // run_helper, given the same command and input, turns that abort into nullopt instead of
    // passing the failure on to the test process.
    EXPECT_EQ(run_helper({.argv = spec.argv,
                          .input_fd = input.get(),
                          .magic = THUMBNAIL_FRAMES_MAGIC,
                          .reply_limit = 1 << 20,
                          .timeout = std::chrono::seconds(60)}),
              std::nullopt)
        << format;
  }
  // A later thumbnail still succeeds in the same process after both helpers died.
  EXPECT_TRUE(make_thumbnail(write_image("after.gif", 30, 30, {9, 9, 9}), dir_ / "t.jpg"));
}

using testing::ADDRESS_SANITIZER;

// BRAMBLECOVE_THUMBNAIL points make_image_copies at each script in turn. A reply is used only when
// the process exits cleanly after sending two parts with a non-empty first one; the limits case
// shows that an empty second part still lets the thumbnail through. The expected address-space
// limit of 2,097,152 KiB is 2 GiB.
TEST_F(ThumbnailTest, HelperFaultsGiveNoCopy) {
  const fs::path src = write_image("p.png", 20, 20, {1, 2, 3});
  // Shell scripts standing in for the helper; a copy's part is what lands in the target.
  const std::string reply = "printf 'BCIMG1\\nP 4\\njpegP 2\\naiE\\n'";
  struct Case {
    std::string name;
    std::string script;
    std::optional<std::string> thumb;  // the target afterwards, when written
  } cases[] = {
      {"complete reply", "cat >/dev/null; " + reply, "jpeg"},
      {"aborts after answering", reply + "; kill -ABRT $$", std::nullopt},
      {"fails", reply + "; exit 1", std::nullopt},
      {"no end line", "printf 'BCIMG1\\nP 4\\njpeg'", std::nullopt},
      {"too few parts", "printf 'BCIMG1\\nP 4\\njpegE\\n'", std::nullopt},
      {"empty part", "printf 'BCIMG1\\nP 0\\nP 2\\naiE\\n'", std::nullopt},
      // Its own limits: CPU seconds and address space in KiB.
      {"limits", R"sh(v="$(ulimit -t) $(ulimit -v)"; printf 'BCIMG1\nP %d\n%sP 0\nE\n' ${#v} "$v")sh",
       ADDRESS_SANITIZER ? "60 unlimited" : "60 2097152"},
  };
  const fs::path script = dir_ / "helper.sh";
  for (const auto& c : cases) {
    std::ofstream(script) << "#!/bin/sh\n" << c.script << "\n";
    chmod(script.c_str(), 0755);
    // The overwrite flag 1 replaces the previous case's script, and the variable is cleared right
    // after the call so that later tests use the built helper.
    setenv("BRAMBLECOVE_THUMBNAIL", script.c_str(), 1);
    // The target is reset to "earlier" before each case, so a failed case must leave exactly that
    // text behind.
    write_file(dir_ / "t.jpg", "earlier").value();
    const ImageCopies made = make_image_copies(src, dir_ / "t.jpg", dir_ / "a.jpg");
    unsetenv("BRAMBLECOVE_THUMBNAIL");
    EXPECT_EQ(made.thumb, c.thumb.has_value()) << c.name;
    EXPECT_EQ(read_file(dir_ / "t.jpg").value(), c.thumb.value_or("earlier")) << c.name;
  }
  // A helper path that does not exist gives no thumbnail.
  setenv("BRAMBLECOVE_THUMBNAIL", (dir_ / "missing").c_str(), 1);
  EXPECT_FALSE(make_thumbnail(src, dir_ / "t.jpg"));
  unsetenv("BRAMBLECOVE_THUMBNAIL");
}

}  // namespace
}  // namespace bc

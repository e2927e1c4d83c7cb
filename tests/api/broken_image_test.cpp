// Empty and cut-off images, uploaded and captured from an address, against the real
// program: each is stored without a thumbnail and the server goes on serving.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/item_fixture.hpp"

namespace bc::test {
namespace {

class BrokenImages : public StubbedProgram {
 protected:
  struct Case {
    std::string name;  // as uploaded, and the last part of the captured address
    std::string type;  // the content type it is sent with
    std::string bytes;
  };

  // Each format the thumbnailer reads, empty, cut after its first bytes and cut in half,
  // under names of every letter case. An empty GIF or WebP made the image library abort.
  static std::vector<Case> cases(const fs::path& dir) {
    constexpr std::size_t HALF = std::string::npos;
    const struct {
      const char* ext;
      const char* type;
      std::vector<std::pair<const char*, std::size_t>> cuts;  // name, bytes kept
    } formats[] = {
        {"jpg", "image/jpeg", {{"empty.jpg", 0}, {"head.JPG", 12}, {"half.Jpeg", HALF}}},
        {"png", "image/png", {{"EMPTY.PNG", 0}, {"head.png", 12}, {"half.png", HALF}}},
        {"gif", "image/gif", {{"empty.gif", 0}, {"EMPTY.GIF", 0}, {"head.gif", 12}, {"half.Gif", HALF}}},
        {"webp",
         "image/webp",
         {{"empty.webp", 0}, {"Empty.WebP", 0}, {"head.webp", 12}, {"half.WEBP", HALF}}},
    };
    std::vector<Case> out;
    for (const auto& f : formats) {
      const fs::path whole = dir / (std::string("whole.") + f.ext);
      EXPECT_TRUE(
          run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=1", "-frames:v", "1", whole.string()}));
      const std::string bytes = read_file(whole).value_or("");
      EXPECT_GT(bytes.size(), 100u) << whole;
      for (const auto& [name, keep] : f.cuts)
        out.push_back({name, f.type, bytes.substr(0, keep == HALF ? bytes.size() / 2 : keep)});
    }
    return out;
  }

  // The item an action stored for `c`, checked as the thumbnailer's failure leaves it;
  // then a request after it must still be answered.
  void expect_stored_without_thumbnail(const HttpReply& r, const Case& c) {
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300) << how_the_program_is();
    const Json m = r.json()["item"];
    EXPECT_EQ(m["type"], "image");
    EXPECT_EQ(m["original_name"], c.name);
    EXPECT_EQ(m["size"], c.bytes.size());
    EXPECT_EQ(m["status"], "stored");
    EXPECT_EQ(m["error"], "");
    EXPECT_FALSE(m["files"].contains("thumb"));
    const fs::path dir = p->storage / "items" / json_str(m, "id");
    EXPECT_EQ(read_file(dir / json_str(m["files"], "original")).value_or("?"), c.bytes);
    EXPECT_FALSE(fs::exists(dir / "thumb.jpg"));
    EXPECT_EQ(dump_compact(meta_on_disk(json_str(m, "id"))), dump_compact(m));
    const auto after = http_get(p->port, "/api.php?action=list");
    ASSERT_EQ(after.status, 200) << how_the_program_is();
  }

  std::string how_the_program_is() const {
    if (!p->child->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(1)))
      return " (still running)";
    return " (the program ended: signal " + std::to_string(p->child->term_signal()) + ", exit code " +
           std::to_string(p->child->exit_code().value_or(-1)) + ")";
  }

  fs::path dir_ = make_temp_dir("bc-broken-images-");
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
};

TEST_F(BrokenImages, UploadedImagesAreStoredWithoutThumbnail) {
  const auto all = cases(dir_);
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    auto r = post_multipart(p->port, {{"ai", std::nullopt, "", "0"}, {"file", c.name, c.type, c.bytes}});
    ASSERT_NO_FATAL_FAILURE(expect_stored_without_thumbnail(r, c));
  }
  EXPECT_EQ(http_get(p->port, "/api.php?action=list").json()["total"], all.size());
}

TEST_F(BrokenImages, CapturedImagesAreStoredWithoutThumbnail) {
  const auto all = cases(dir_);
  for (const auto& c : all) {
    stub.on("GET", "/img/" + c.name,
            [c](const RecordedRequest&) { return TestResponse::text(c.bytes, 200, c.type); });
  }
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    auto r = post_form(p->port, {{"action", "capture"}, {"url", stub.url("/img/" + c.name)}, {"ai", "0"}});
    ASSERT_NO_FATAL_FAILURE(expect_stored_without_thumbnail(r, c));
    EXPECT_EQ(r.json()["item"]["linked_file"], true);
  }
  EXPECT_EQ(http_get(p->port, "/api.php?action=list").json()["total"], all.size());
}

}  // namespace
}  // namespace bc::test

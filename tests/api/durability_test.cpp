// Stored records under faults, through the real program: a full disk, kill -9 in the
// middle of writes, many writers on one item, writers racing a delete, and stored files
// nested far deeper than any reader goes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "api/item_fixture.hpp"
#include "store/items.hpp"

namespace bc::test {
namespace {

std::string deep_json(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

Json post_json(const Program& p, const std::vector<std::pair<std::string, std::string>>& fields) {
  return post_form(p.port, fields).json();
}

std::string add_text(const Program& p, const std::string& text) {
  auto r = post_form(p.port, {{"action", "text"}, {"text", text}, {"ai", "0"}});
  EXPECT_EQ(r.status, 200) << r.body;
  return json_str(r.json()["item"], "id");
}

std::optional<Json> stored_meta(const fs::path& storage, const std::string& id) {
  auto text = read_file(storage / "items" / id / "meta.json");
  return text ? parse_json(*text) : std::nullopt;
}

// Every file in the storage folder whose name marks it as a writer's temporary file.
std::vector<std::string> temporaries(const fs::path& storage) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(storage, ec); it != fs::recursive_directory_iterator();
       ++it)
    if (it->path().filename().string().find(".tmp-") != std::string::npos) out.push_back(it->path().string());
  return out;
}

std::set<std::string> listed_ids(const Program& p) {
  std::set<std::string> ids;
  const Json list = http_get(p.port, "/api.php?action=list&per=200").json();
  for (const auto& item : list["items"]) ids.insert(json_str(item, "id"));
  return ids;
}

// A small file system of its own, which the test can fill; needs root.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    mount_point = make_temp_dir("bc-full-");
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=4m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    mounted = true;
    ProgramOptions options;
    options.config = Json{{"storage", (mount_point / "archive").string()}};
    p = Program::start(options);
    ASSERT_TRUE(p);
  }
  void TearDown() override {
    p.reset();
    if (mounted) ::umount2(mount_point.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(mount_point, ec);
  }
  // Takes every free byte of the file system, in ever smaller writes.
  void fill() {
    const int fd = ::open((mount_point / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(64 * 1024, 'f');
    for (std::size_t size = block.size(); size > 0; size /= 2)
      while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {}
    ::close(fd);
  }
  void free_space() {
    std::error_code ec;
    fs::remove(mount_point / "filler", ec);
  }

  fs::path mount_point;
  bool mounted = false;
  std::unique_ptr<Program> p;
};

TEST_F(FullDisk, FailedSavesLeaveTheOldRecordsWhole) {
  const std::string id = add_text(*p, "Kept text of the item");
  const std::string before = read_file(p->storage / "items" / id / "meta.json").value_or("");
  const std::string index_before = read_file(p->storage / "index.json").value_or("");
  ASSERT_FALSE(before.empty());
  fill();

  // Larger than the record, so that the new meta.json cannot fit where the old one was.
  const std::string notes(64 * 1024, 'n');
  auto r = post_form(p->port, {{"action", "update"}, {"id", id}, {"notes", notes}, {"text", "New text"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(json_str(r.json(), "error").find("No space left on device"), std::string::npos) << r.body;
  EXPECT_EQ(read_file(p->storage / "items" / id / "meta.json").value_or(""), before);
  EXPECT_EQ(read_file(p->storage / "index.json").value_or(""), index_before);
  EXPECT_EQ(read_file(p->storage / "items" / id / "content.txt").value_or(""), "Kept text of the item");

  // A new item that cannot be saved is not listed.
  auto t = post_form(p->port, {{"action", "text"}, {"text", std::string(64 * 1024, 't')}, {"ai", "0"}});
  EXPECT_EQ(t.status, 400);
  EXPECT_EQ(listed_ids(*p), std::set<std::string>{id});
  EXPECT_EQ(http_get(p->port, "/api.php?action=get&id=" + id).status, 200);
  EXPECT_EQ(temporaries(p->storage), std::vector<std::string>{});

  free_space();
  r = post_form(p->port, {{"action", "update"}, {"id", id}, {"notes", notes}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_str(*stored_meta(p->storage, id), "notes"), notes);
}

TEST(Durability, KillDuringWritesLosesNothingAcknowledged) {
  const fs::path storage = make_temp_dir("bc-kill-");
  ProgramOptions options;
  options.config = Json{{"storage", storage.string()}};
  std::mt19937 rng(12345);
  std::string item;               // updated in every round
  std::uint64_t acked_notes = 0;  // the last update the program acknowledged
  std::set<std::string> acked_uploads;
  std::uint64_t counter = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    auto p = Program::start(options);
    ASSERT_TRUE(p);
    if (item.empty()) item = add_text(*p, "The item that is updated");
    std::atomic<bool> stop{false};
    std::atomic<int> round_notes{0}, round_uploads{0};
    std::mutex mu;
    auto writer = [&](bool uploads) {
      std::minstd_rand upload_rng(static_cast<unsigned>(round));
      while (!stop) {
        if (uploads) {
          const std::string big(std::uniform_int_distribution<int>(1, 400'000)(upload_rng), 'u');
          auto r =
              post_multipart(p->port, {{"file", std::string("up.txt"), "text/plain", "upload text " + big},
                                       {"ai", std::nullopt, "", "0"}});
          if (r.status != 200) return;
          std::lock_guard lock(mu);
          acked_uploads.insert(json_str(r.json()["item"], "id"));
          ++round_uploads;
        } else {
          std::uint64_t n;
          {
            std::lock_guard lock(mu);
            n = ++counter;
          }
          // Long notes make each write take long enough for the kill to land inside one.
          auto r = post_form(p->port, {{"action", "update"},
                                       {"id", item},
                                       {"notes", std::to_string(n) + std::string(300'000, '.')},
                                       {"text", "text " + std::to_string(n)}});
          if (r.status != 200) return;
          std::lock_guard lock(mu);
          acked_notes = std::max(acked_notes, n);
          ++round_notes;
        }
      }
    };
    std::vector<std::thread> writers;
    // One writer of updates, so that what it was told is in the order of what was stored
    // (two at once may be stored in either order); concurrent updates have a test of their own.
    writers.emplace_back(writer, false);
    writers.emplace_back(writer, true);
    // Each round first sees one update and one upload acknowledged (however slow the machine),
    // then kills at a random point of the writes that follow.
    const auto acked_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((round_notes == 0 || round_uploads == 0) && std::chrono::steady_clock::now() < acked_by)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(rng)));
    ::kill(p->child->pid(), SIGKILL);
    stop = true;
    for (auto& t : writers) t.join();
    EXPECT_GT(round_notes, 0) << "no update was acknowledged within 60 s";
    EXPECT_GT(round_uploads, 0) << "no upload was acknowledged within 60 s";
    p->child->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));

    auto index_text = read_file(storage / "index.json");
    ASSERT_TRUE(index_text);
    auto index = parse_json(*index_text);
    ASSERT_TRUE(index && index->is_object());
    // A folder of an upload cut off before its record was saved has no meta.json; every
    // record there is parses.
    for (const auto& e : fs::directory_iterator(storage / "items")) {
      if (!fs::exists(e.path() / "meta.json")) continue;
      auto meta = stored_meta(storage, e.path().filename().string());
      ASSERT_TRUE(meta && meta->is_object()) << e.path();
    }
    auto meta = stored_meta(storage, item);
    ASSERT_TRUE(meta);
    // No notes yet when the kill came before the first update.
    const std::string notes = json_str(*meta, "notes");
    EXPECT_GE(notes.empty() ? 0 : std::stoull(notes), acked_notes);
    for (const auto& id : acked_uploads) {
      EXPECT_TRUE(stored_meta(storage, id)) << id;
      EXPECT_TRUE(index->contains(id)) << id;
    }
  }
  EXPECT_GT(acked_notes, 0u);
  EXPECT_FALSE(acked_uploads.empty());
  std::error_code ec;
  fs::remove_all(storage, ec);
}

class Writers : public ::testing::Test {
 protected:
  void SetUp() override {
    p = Program::start();
    ASSERT_TRUE(p);
  }
  std::unique_ptr<Program> p;
};

TEST_F(Writers, SixteenUpdatesOfOneItemLeaveOneWholeRecord) {
  const std::string id = add_text(*p, "Shared item");
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int w = 0; w < 16; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 6; ++i) {
        const std::string notes =
            "w" + std::to_string(w) + "-" + std::to_string(i) + std::string(20'000 + w * 997, '.');
        auto r = post_form(p->port, {{"action", "update"}, {"id", id}, {"notes", notes}, {"text", notes}});
        if (r.status == 200) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 96);
  auto meta = stored_meta(p->storage, id);
  ASSERT_TRUE(meta);
  const std::string notes = json_str(*meta, "notes");
  EXPECT_EQ(notes.front(), 'w');
  // The record, its text and its index entry are from the same update.
  EXPECT_EQ(read_file(p->storage / "items" / id / "content.txt").value_or(""), notes);
  auto listed = http_get(p->port, "/api.php?action=get&id=" + id).json();
  EXPECT_EQ(json_str(listed["item"], "notes"), notes);
  auto index = parse_json(read_file(p->storage / "index.json").value_or(""));
  ASSERT_TRUE(index);
  EXPECT_EQ(json_str((*index)[id], "notes"), notes);
  EXPECT_EQ(temporaries(p->storage), std::vector<std::string>{});
}

TEST_F(Writers, UpdateRacingDeleteNeverBringsTheItemBack) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string id = add_text(*p, "Racing item " + std::to_string(round));
    HttpReply update;
    std::thread updater([&] {
      update =
          post_form(p->port, {{"action", "update"}, {"id", id}, {"notes", "late"}, {"text", "late text"}});
    });
    if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(300 * round));
    Json del = post_json(*p, {{"action", "delete"}, {"confirm", "1"}, {"id", id}});
    updater.join();
    ASSERT_EQ(del["trashed"], Json::array({id}));
    EXPECT_TRUE(update.status == 200 || update.status == 404) << update.body;
    if (update.status == 404) {
      EXPECT_EQ(update.json()["error"], "Item not found.");
    }
    EXPECT_FALSE(fs::exists(p->storage / "items" / id));
    EXPECT_FALSE(listed_ids(*p).contains(id));
    auto restored = post_form(p->port, {{"action", "restore"}, {"id", id}});
    EXPECT_EQ(restored.status, 200) << restored.body;
    EXPECT_TRUE(listed_ids(*p).contains(id));
  }
}

TEST_F(Writers, DeepStoredFilesReadAsUnreadable) {
  const std::string id = add_text(*p, "An item");
  const std::string other = add_text(*p, "Another item");
  const std::string deep = deep_json(100'000);
  const std::string deep_object = "{\"id\":" + deep + "}";

  ASSERT_TRUE(write_file(p->storage / "items" / other / "meta.json", deep_object));
  EXPECT_EQ(http_get(p->port, "/api.php?action=get&id=" + other).status, 404);
  EXPECT_EQ(post_form(p->port, {{"action", "update"}, {"id", other}, {"notes", "x"}}).status, 404);

  // A trashed record nested too deep lists under its folder's name.
  ASSERT_EQ(post_json(*p, {{"action", "delete"}, {"confirm", "1"}, {"id", other}})["trashed"],
            Json::array({other}));
  auto trash = http_get(p->port, "/api.php?action=trash").json()["items"];
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(trash[0]["title"], other);

  // An index nested too deep lists as empty; the next write rebuilds it from the records.
  ASSERT_TRUE(write_file(p->storage / "index.json", deep_object));
  EXPECT_EQ(http_get(p->port, "/api.php?action=list").json()["total"], 0);
  EXPECT_EQ(http_get(p->port, "/api.php?action=facets").status, 200);
  ASSERT_EQ(post_form(p->port, {{"action", "update"}, {"id", id}, {"notes", "after"}}).status, 200);
  EXPECT_EQ(listed_ids(*p), std::set<std::string>{id});
}

}  // namespace
}  // namespace bc::test

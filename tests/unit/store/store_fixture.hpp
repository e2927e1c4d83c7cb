#pragma once
// A storage folder of its own for each test: a fresh mkdtemp folder, removed afterwards.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/fs.hpp"
#include "text/json.hpp"

namespace bc::testing {

class TempRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bc-store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root_, ec);
  }

  const std::filesystem::path& root() const { return root_; }

  void put(const std::filesystem::path& rel, std::string_view bytes) const {
    const auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    ASSERT_TRUE(write_file(p, bytes).has_value()) << p;
  }

  std::string get(const std::filesystem::path& rel) const {
    auto r = read_file(root_ / rel);
    return r ? *r : std::string("<missing>");
  }

  bool exists(const std::filesystem::path& rel) const {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(root_ / rel, ec));
  }

 private:
  std::filesystem::path root_;
};

// Ways a pool may treat the tasks handed to it, for code that hands shares of its work to
// a PostTask and must give the same result whatever the pool does. `threads` keeps the
// threads of the first one; join them before the result is checked.
struct Poster {
  const char* name;
  std::function<void(std::function<void()>)> post;
};
inline std::vector<Poster> posters(std::mutex& mu, std::vector<std::jthread>& threads) {
  return {
      {"runs each task on a thread of its own",
       [&](std::function<void()> task) {
         std::lock_guard lock(mu);
         threads.emplace_back(std::move(task));
       }},
      {"never runs a task", [](std::function<void()>) {}},
      {"throws", [](std::function<void()>) { throw std::runtime_error("no thread"); }},
      {"runs each task at once", [](std::function<void()> task) { task(); }},
  };
}

// Writes `text` as root/rel the way an outside writer does: a new file renamed into place.
inline void replace_file(const std::filesystem::path& root, const std::filesystem::path& rel,
                         std::string_view text) {
  const auto other = root / (rel.string() + ".other");
  ASSERT_TRUE(write_file(other, text).has_value());
  std::filesystem::rename(other, root / rel);
}

// The member names of a JSON object in their order.
inline std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace bc::testing

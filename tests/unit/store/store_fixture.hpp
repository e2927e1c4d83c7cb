#pragma once
// A storage folder of its own for each test: a fresh mkdtemp folder, removed afterwards.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/fs.hpp"
#include "store/json.hpp"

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

// The member names of a JSON object in their order.
inline std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace bc::testing

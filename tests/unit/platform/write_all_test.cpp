#include "platform/write_all.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/unique_fd.hpp"

namespace bc {
namespace {

// More than a pipe holds at once, so the writes come back short and the rest must follow.
TEST(WriteAll, WritesEverythingThroughShortWrites) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd in(fds[0]), out(fds[1]);
  std::string data(4 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 4096);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(in.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  });
  const auto w = write_all(out.get(), data);
  out = UniqueFd();
  reader.join();
  EXPECT_TRUE(w.has_value());
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes arrived";
}

TEST(WriteAll, GivesTheErrorNumberOfTheFailingWrite) {
  const UniqueFd read_only(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_GE(read_only.get(), 0);
  const auto w = write_all(read_only.get(), "x");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), EBADF);
  EXPECT_TRUE(write_all(read_only.get(), "").has_value());  // nothing to write: no call at all
}

}  // namespace
}  // namespace bc

#include "support/images.hpp"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <cstddef>

namespace bc::test {

std::string noise_png(int w, int h) {
  // One worker thread: a fixture image needs no more, and with the whole suite running at
  // once libvips' pool of several was once seen waiting on its own workers for good.
  static const bool ready = VIPS_INIT("bramblecove-tests") == 0 && (vips_concurrency_set(1), true);
  EXPECT_TRUE(ready);
  void* buf = nullptr;
  std::size_t len = 0;
  vips::VImage::gaussnoise(w, h).cast(VIPS_FORMAT_UCHAR).write_to_buffer(".png", &buf, &len);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

}  // namespace bc::test

#pragma once
// Pictures that tests make themselves.

#include <string>

namespace bc::test {

// The bytes of a `w` x `h` PNG of noise: large enough to pass as a preview image, real
// enough to thumbnail, and not compressible into a tiny file.
std::string noise_png(int w, int h);

}  // namespace bc::test

#include <cstdio>

#include "store/version.hpp"

int main() {
  std::printf("Bramblecove %.*s\n", static_cast<int>(bc::VERSION.size()), bc::VERSION.data());
  return 0;
}

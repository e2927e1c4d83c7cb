#pragma once
// An HTTP answer built in memory by a handler: status, headers in the order they are
// sent, and the body. Downloads that stream a file have their own answer type.

#include <string>
#include <utility>
#include <vector>

namespace bc {

struct HttpAnswer {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

}  // namespace bc

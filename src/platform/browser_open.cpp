#include "platform/browser_open.hpp"

#include <thread>

#include "platform/process.hpp"

namespace bc {

void open_in_browser(const std::string& url) {
  if (!find_in_path("xdg-open")) return;
  // xdg-open may wait for the browser it starts; it runs and is reaped off this thread,
  // and what it starts is left running.
  std::thread([url] {
    ProcessSpec spec;
    spec.argv = {"xdg-open", url};
    spec.end_group_when_done = false;
    (void)run_process(spec);
  }).detach();
}

void minimize_console() {}

}  // namespace bc

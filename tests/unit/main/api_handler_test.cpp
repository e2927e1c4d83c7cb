/*
 * Checks that api_handler turns an exception thrown while the request body is read into a 500
 * reply with a JSON error, instead of letting it escape the coroutine. ThrowingBody throws either
 * a std::exception, whose message is appended to the error text, or an int, which gets a generic
 * message.
 */
#include "main/api_handler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "text/json.hpp"

namespace bc {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// A body whose connection fails in a way nobody planned for.
struct ThrowingBody : BodyReader {
  bool standard = true;
  asio::awaitable<Result<std::size_t>> read_some(std::span<char>) override {
    if (standard) throw std::runtime_error("the disk caught fire");
    // An int is not a std::exception, so it reaches the handler's branch with no message detail.
    throw 42;
    // The co_return makes this a coroutine; it is never reached.
    co_return 0;
  }
  asio::awaitable<Result<std::size_t>> read_some_until(std::span<char> buf,
                                                       std::chrono::steady_clock::time_point) override {
    co_return co_await read_some(buf);
  }
  bool finished() const override { return false; }
};

HttpAnswer run(const std::shared_ptr<AppState>& state, const RequestHead& head, BodyReader& body) {
  asio::io_context ioc;
  // use_future lets the plain test thread take the HttpAnswer, or the rethrown exception, after
  // ioc.run() returns.
  auto done = asio::co_spawn(ioc, api_handler(state, head, body), asio::use_future);
  ioc.run();
  return done.get();
}

std::string header_of(const HttpAnswer& a, std::string_view name) {
  for (const auto& [k, v] : a.headers)
    if (k == name) return v;
  return "";
}

TEST(ApiHandler, UnexpectedFailuresAreTheApisJsonError) {
  // The process id keeps concurrent test runs from sharing a storage directory.
  const fs::path dir = fs::temp_directory_path() / ("bc-api-handler-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Config config;
  config.storage = dir.string();
  auto state = std::make_shared<AppState>(fs::path(), std::move(config));

  RequestHead head;
  head.method = "POST";
  head.target = head.path = "/api.php";
  head.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  const struct {
    bool standard;
    const char* error;
  } cases[] = {{true, "Unexpected failure: the disk caught fire"}, {false, "Unexpected failure."}};
  for (const auto& c : cases) {
    ThrowingBody body;
    body.standard = c.standard;
    const HttpAnswer a = run(state, head, body);
    EXPECT_EQ(a.status, 500u) << c.error;
    EXPECT_NE(header_of(a, "Content-Type").find("application/json"), std::string::npos) << c.error;
    const auto j = parse_json(a.body);
    ASSERT_TRUE(j) << a.body;
    EXPECT_EQ(json_str(*j, "error"), c.error);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace bc

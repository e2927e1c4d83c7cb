#include "main/api_handler.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "main/api_actions.hpp"
#include "main/blocking.hpp"
#include "main/charset.hpp"
#include "main/file_download.hpp"
#include "main/multipart.hpp"
#include "store/items.hpp"

namespace bc {

namespace {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view READ_ERROR = "The request could not be read: ";

std::uint32_t random_u32() {
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return static_cast<std::uint32_t>(gen());
}

std::string temp_upload_name() {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", random_u32());
  return "up-" + std::to_string(::getpid()) + "-" + hex;
}

bool header_value_usable(std::string_view v) {
  for (char c : v) {
    auto b = static_cast<unsigned char>(c);
    if (!((b >= 32 && b <= 126) || b == '\t')) return false;
  }
  return true;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Writes file parts into .incoming as they arrive and collects the text parts.
class IncomingSink final : public MultipartSink {
 public:
  IncomingSink(fs::path incoming, FormFields& fields, std::vector<UploadedFile>& uploads)
      : incoming_(std::move(incoming)), fields_(fields), uploads_(uploads) {}

  Result<void> begin_part(const IncomingPart& part) override {
    part_ = part;
    text_.clear();
    if (part.file_name) {
      path_ = incoming_ / temp_upload_name();
      fd_ = UniqueFd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      if (fd_.get() < 0) return fail("could not create " + path_.string() + ": " + std::strerror(errno));
    }
    return {};
  }

  Result<void> part_data(std::string_view data) override {
    if (!part_.file_name) {
      text_bytes_ += data.size();
      if (text_bytes_ > MAX_MULTIPART_TEXT) return fail("the text fields are larger than 64 MiB");
      text_.append(data);
      return {};
    }
    while (!data.empty()) {
      ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("could not write " + path_.string() + ": " + std::strerror(errno));
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Result<void> end_part() override {
    if (!part_.file_name) {
      std::string label = "utf-8";
      if (part_.content_type)
        if (auto cs = header_param(*part_.content_type, "charset")) label = *cs;
      fields_.emplace_back(part_.name, decode_with_label(text_, label));
      text_.clear();
      return {};
    }
    // The data goes straight to the file (no user-space buffer); a failed close can still
    // mean lost data on some file systems.
    if (::close(fd_.release()) != 0)
      return fail("could not write " + path_.string() + ": " + std::strerror(errno));
    if (part_.name == "file") {
      uploads_.push_back(UploadedFile{path_, *part_.file_name, part_.content_type.value_or("")});
    } else {
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
    return {};
  }

 private:
  fs::path incoming_;
  FormFields& fields_;
  std::vector<UploadedFile>& uploads_;
  IncomingPart part_;
  std::string text_;
  std::size_t text_bytes_ = 0;
  fs::path path_;
  UniqueFd fd_;
};

// How much body is gathered before one trip to the blocking pool writes it out.
constexpr std::size_t BODY_BUFFER = 512 * 1024;
constexpr std::size_t FEED_AT = 256 * 1024;

asio::awaitable<Result<void>> read_multipart(BodyReader& body, std::string_view content_type, ApiRequest& req) {
  auto boundary = multipart_boundary(content_type);
  if (!boundary) co_return std::unexpected(boundary.error());
  fs::path incoming = req.root / ".incoming";
  auto made = co_await run_blocking([&]() -> Result<void> {
    std::error_code ec;
    fs::create_directories(incoming, ec);
    if (ec) return fail("could not create " + incoming.string() + ": " + ec.message());
    return {};
  });
  if (!made) co_return made;

  MultipartParser parser(std::move(*boundary));
  IncomingSink sink(incoming, req.fields, req.uploads);
  struct Piece {
    std::size_t size = 0;
    bool at_end = false;
  };
  // Gathers up to FEED_AT bytes of the body (fewer at its end) into `buf`.
  auto gather = [&body](std::vector<char>& buf) -> asio::awaitable<Result<Piece>> {
    Piece piece;
    while (piece.size < FEED_AT) {
      auto n = co_await body.read_some(std::span<char>(buf.data() + piece.size, buf.size() - piece.size));
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) {
        piece.at_end = true;
        break;
      }
      piece.size += *n;
    }
    co_return piece;
  };
  auto feed = [&parser, &sink](const std::vector<char>& buf, std::size_t size) -> asio::awaitable<Result<void>> {
    if (size == 0 || parser.done()) co_return Result<void>{};
    co_return co_await run_blocking([&] { return parser.feed(std::string_view(buf.data(), size), sink); });
  };

  std::vector<char> current(BODY_BUFFER), next(BODY_BUFFER);
  auto got = co_await gather(current);
  for (;;) {
    if (!got) co_return std::unexpected(got.error());
    if (got->at_end) {
      auto fed = co_await feed(current, got->size);
      if (!fed) co_return fed;
      break;
    }
    // The next piece arrives from the network while this one is written to disk.
    auto [fed, more] = co_await (feed(current, got->size) && gather(next));
    if (!fed) co_return fed;
    std::swap(current, next);
    got = std::move(more);
  }
  co_return parser.finish(sink);
}

asio::awaitable<Result<void>> read_form(BodyReader& body, ApiRequest& req) {
  std::string data;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = co_await body.read_some(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    if (data.size() + *n > MAX_FORM_BODY) co_return fail("the body is larger than 64 MiB");
    data.append(buf.data(), *n);
  }
  req.fields = parse_form(data);
  co_return Result<void>{};
}

asio::awaitable<HttpAnswer> api_request(std::shared_ptr<AppState> state, const RequestHead& head,
                                        BodyReader& body) {
  ApiRequest req;
  req.is_post = head.method == "POST";
  req.query = parse_query(head.raw_query);
  co_await run_blocking([&] {
    req.config = state->config();
    req.root = items_dir(req.config.storage);
  });

  if (req.is_post) {
    auto ct = head.header("Content-Type");
    bool multipart = ct && header_value_usable(*ct) && lower_ascii(*ct).starts_with("multipart/form-data");
    // Not a conditional expression: GCC 12 destroys the result of a co_await inside one
    // too early.
    Result<void> read;
    if (multipart) read = co_await read_multipart(body, *ct, req);
    else read = co_await read_form(body, req);
    if (!read) co_return api_error_owned(std::string(READ_ERROR) + read.error().message, 400);
  }

  std::string name;
  if (auto it = req.query.find("action"); it != req.query.end()) name = it->second;
  else name = form_value(req.fields, "action");

  if (is_post_only_action(name) && !req.is_post) co_return api_error("This action needs POST.", 405);
  const ApiActionEntry* action = find_api_action(name);
  if (!action) co_return api_error("Unknown action.", 404);
  co_return co_await action->run(state, req);
}

}  // namespace

asio::awaitable<HttpAnswer> api_handler(std::shared_ptr<AppState> state, const RequestHead& head,
                                        BodyReader& body) {
  // The API's one exception boundary: whatever an action or its blocking work throws is
  // answered as the API's JSON error. Actions turn the failures they expect into replies
  // of their own and catch nothing else.
  std::string what;
  try {
    co_return co_await api_request(std::move(state), head, body);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  co_return api_error_owned(what.empty() ? std::string("Unexpected failure.") : "Unexpected failure: " + what, 500);
}

}  // namespace bc

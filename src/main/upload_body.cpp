#include "main/upload_body.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>

#include "main/blocking.hpp"
#include "main/charset.hpp"
#include "main/multipart.hpp"
#include "platform/mapped_pages.hpp"
#include "store/item_change.hpp"
#include "platform/unique_fd.hpp"
#include "platform/write_all.hpp"

namespace bc {

namespace {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// How much of a file part is written before its write-back to the disk is started.
constexpr std::uint64_t WRITE_BEHIND_STEP = 8 * 1024 * 1024;

// Writes file parts into .incoming as they arrive and collects the text parts.
class IncomingSink final : public MultipartSink {
 public:
  IncomingSink(fs::path incoming, FormFields& fields, std::vector<UploadedFile>& uploads)
      : incoming_(std::move(incoming)), fields_(fields), uploads_(uploads) {}

  Result<void> begin_part(const IncomingPart& part) override {
    part_ = part;
    text_.clear();
    // A file field left empty arrives as a file part with an empty file name and no data:
    // it holds no file, and whatever data it has is passed over.
    dropping_ = part.file_name && part.file_name->empty();
    if (part.file_name && !dropping_) {
      path_ = incoming_ / upload_part_name();
      fd_ = UniqueFd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      if (fd_.get() < 0) return fail("could not create " + path_.string() + ": " + std::strerror(errno));
      written_ = 0;
      queued_ = 0;
      writing_ = true;
    }
    return {};
  }

  Result<void> part_data(std::string_view data) override {
    if (dropping_) return {};
    if (!part_.file_name) {
      text_bytes_ += data.size();
      if (text_bytes_ > MAX_MULTIPART_TEXT) return fail("the text fields are larger than 64 MiB");
      text_.append(data);
      return {};
    }
    if (auto w = write_all(fd_.get(), data); !w)
      return fail("could not write " + path_.string() + ": " + std::strerror(w.error()));
    written_ += data.size();
    // Left to itself the kernel writes dirty pages back only once they are many or old, so
    // the disk would sit idle while a large upload arrives and then hold up the flush at
    // its end. Each stretch is queued for the disk as soon as it is written; only a hint,
    // and where it is not supported the flush at the end does all the work.
    if (written_ - queued_ >= WRITE_BEHIND_STEP) {
      ::sync_file_range(fd_.get(), static_cast<off_t>(queued_), static_cast<off_t>(written_ - queued_),
                        SYNC_FILE_RANGE_WRITE);
      queued_ = written_;
    }
    return {};
  }

  Result<void> end_part() override {
    if (dropping_) return {};
    if (!part_.file_name) {
      std::string label = "utf-8";
      if (part_.content_type)
        if (auto cs = header_param(*part_.content_type, "charset")) label = *cs;
      fields_.emplace_back(part_.name, decode_with_label(text_, label));
      text_.clear();
      return {};
    }
    // The data goes straight to the file (no user-space buffer). It is on the disk before
    // the part counts as received, so that an item made of it never points at a file a
    // crash could empty; most of it was written back while the rest arrived. A file
    // system that cannot flush (EINVAL) has nothing to wait for; a failed close can still
    // mean lost data on some file systems.
    if (::fdatasync(fd_.get()) != 0 && errno != EINVAL)
      return fail("could not write " + path_.string() + ": " + std::strerror(errno));
    if (::close(fd_.release()) != 0)
      return fail("could not write " + path_.string() + ": " + std::strerror(errno));
    writing_ = false;
    if (part_.name == "file") {
      uploads_.push_back(UploadedFile{path_, *part_.file_name, part_.content_type.value_or("")});
    } else {
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
    return {};
  }

  // The body broke off: the file of a part that did not arrive whole is removed (files
  // received whole stay). Blocks on the file system.
  void abandon() {
    if (!writing_) return;
    fd_ = UniqueFd();
    std::error_code ignored;
    fs::remove(path_, ignored);
    writing_ = false;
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
  std::uint64_t written_ = 0;  // bytes of the file part written so far
  std::uint64_t queued_ = 0;   // of those, handed to the disk's write-back
  bool writing_ = false;       // path_ is a file part not yet received whole
  bool dropping_ = false;      // the part is a file part without a file name
};

// A body is first read in small pieces, each handed on as it comes: a slow or paused
// sender costs one small buffer. A sender that fills it goes over to PIECES_IN_FLIGHT large
// buffers, filled from the network in turn while those filled before are parsed and
// written on the blocking pool; a large piece that stays unfilled for PIECE_PATIENCE is
// written as it is and the large buffers are given back.
constexpr std::size_t SMALL_PIECE = 16 * 1024;
// Small enough that a piece is still in the processor's cache when the writer copies it
// into the file: with pieces of several MiB that copy went at a third of the speed.
constexpr std::size_t LARGE_PIECE = 256 * 1024;
constexpr std::chrono::milliseconds PIECE_PATIENCE{250};

// Large buffers of one body: with many, a burst on either side (the network or the disk)
// is taken up by the others instead of stalling the other side.
constexpr std::size_t PIECES_IN_FLIGHT = 16;
// Shared with the writer's turns on the blocking pool, hence the locking kind.
using IndexChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t)>;

// How a run of large pieces ended.
enum class Flow { Ended, Paused };

// Reads the rest of the body into the parser and its sink.
asio::awaitable<Result<void>> receive_body(BodyReader& body, MultipartParser& parser, IncomingSink& sink) {
  auto feed = [&parser, &sink](std::span<const char> piece) -> asio::awaitable<Result<void>> {
    if (piece.empty() || parser.done()) co_return Result<void>{};
    co_return co_await run_blocking(
        [&] { return parser.feed(std::string_view(piece.data(), piece.size()), sink); });
  };
  // What a large buffer received; a read failure still leaves the bytes before it, which
  // are parsed first (they may finish parts that then stay).
  struct Piece {
    std::size_t size = 0;
    bool at_end = false;
    bool paused = false;
    std::optional<Error> error;
  };
  auto gather = [&body](const MappedPages& buf) -> asio::awaitable<Piece> {
    Piece piece;
    auto patience = std::chrono::steady_clock::now() + PIECE_PATIENCE;
    std::span<char> room = buf.span();
    while (piece.size < room.size()) {
      auto n = co_await body.read_some_until(room.subspan(piece.size), patience);
      if (!n) {
        piece.error = n.error();
        break;
      }
      if (*n == 0) {
        (body.finished() ? piece.at_end : piece.paused) = true;
        break;
      }
      piece.size += *n;
    }
    co_return piece;
  };
  auto flow = [&]() -> asio::awaitable<Result<Flow>> {
    std::array<MappedPages, PIECES_IN_FLIGHT> bufs;
    for (auto& b : bufs) {
      b = MappedPages(LARGE_PIECE);
      if (!b.ok()) co_return fail("out of memory for the body's buffers");
    }
    std::array<Piece, PIECES_IN_FLIGHT> got;
    // Indices of buffers: `free` ones for the reader to fill, `filled` ones for the
    // writer to parse and write, in the order they were filled.
    auto ex = co_await asio::this_coro::executor;
    IndexChannel free(ex, PIECES_IN_FLIGHT), filled(ex, PIECES_IN_FLIGHT);
    for (std::size_t i = 0; i < PIECES_IN_FLIGHT; ++i) free.try_send(boost::system::error_code{}, i);
    Result<Flow> outcome = Flow::Ended;
    auto reader = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto [ec, i] = co_await free.async_receive(use_tuple);
        if (ec) co_return;  // the writer has stopped
        got[i] = co_await gather(bufs[i]);
        const bool last = got[i].at_end || got[i].paused || got[i].error;
        filled.try_send(boost::system::error_code{}, i);  // never full: there are as many slots as buffers
        if (last) co_return;
      }
    };
    // Writes the piece it is woken for and, in the same turn on the pool, every piece
    // filled meanwhile, handing each buffer back as soon as it is written: while the disk
    // is the slower side the pieces take no round trip through the network threads.
    auto writer = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto [ec, first] = co_await filled.async_receive(use_tuple);
        if (ec) co_return;
        std::size_t i = first;
        bool last = false;
        auto fed = co_await run_blocking([&]() -> Result<void> {
          for (;;) {
            if (got[i].size > 0 && !parser.done())
              if (auto ok = parser.feed(std::string_view(bufs[i].span().data(), got[i].size), sink); !ok)
                return ok;
            if (got[i].at_end || got[i].paused || got[i].error) {
              last = true;
              return {};
            }
            free.try_send(boost::system::error_code{}, i);
            if (!filled.try_receive([&](boost::system::error_code, std::size_t next) { i = next; })) return {};
          }
        });
        if (!fed) {
          outcome = std::unexpected(fed.error());
          free.close();
          co_return;
        }
        if (!last) continue;
        if (got[i].error)
          outcome = std::unexpected(*got[i].error);
        else
          outcome = got[i].at_end ? Flow::Ended : Flow::Paused;
        co_return;
      }
    };
    co_await (reader() && writer());
    co_return outcome;
  };

  auto small = std::make_unique_for_overwrite<char[]>(SMALL_PIECE);
  for (;;) {
    auto n = co_await body.read_some(std::span<char>(small.get(), SMALL_PIECE));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return Result<void>{};
    auto fed = co_await feed(std::span<const char>(small.get(), *n));
    if (!fed) co_return fed;
    if (*n < SMALL_PIECE) continue;
    auto flowed = co_await flow();
    if (!flowed) co_return std::unexpected(flowed.error());
    if (*flowed == Flow::Ended) co_return Result<void>{};
  }
}

}  // namespace

asio::awaitable<Result<void>> read_multipart_body(BodyReader& body, std::string_view content_type,
                                                  ApiRequest& req) {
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
  auto received = co_await receive_body(body, parser, sink);
  if (received) received = parser.finish(sink);
  if (!received) co_await run_blocking([&] { sink.abandon(); });
  co_return received;
}

asio::awaitable<Result<void>> read_form_body(BodyReader& body, ApiRequest& req) {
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

}  // namespace bc

#include "capture/push_client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/random.hpp"
#include "platform/write_all.hpp"
#include "net/http_client.hpp"
#include "store/item_files.hpp"
#include "text/unicode.hpp"

namespace bc {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view PUSH_TOKEN_HEADER = "X-WF-AI-Token";
constexpr auto PUSH_TIMEOUT = std::chrono::seconds(900);
// The endpoint answers with a small JSON record.
constexpr std::uint64_t PUSH_ANSWER_MAX_BYTES = 16ull << 20;

std::string form_quoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"')
      out += "%22";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out;
}

Result<void> write_out(int fd, std::string_view data) {
  if (auto w = write_all(fd, data); !w)
    return fail(std::string("Could not prepare the push: ") + std::strerror(w.error()));
  return {};
}

std::string random_boundary() {
  char buf[64];
  std::snprintf(buf, sizeof buf, "----BramblecoveForm%016llx%016llx",
                static_cast<unsigned long long>(random_u64()), static_cast<unsigned long long>(random_u64()));
  return buf;
}

// The body is put together in an unnamed temporary file (gone from the folder at once, so
// nothing is left behind) and streamed to the endpoint from there: a push of many large
// files is never held in memory.
Result<UniqueFd> body_file_for(PushForm& form, std::string_view boundary) {
  std::string tmpl = (temp_dir() / "bramblecove-push-XXXXXX").string();
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (fd.get() < 0) return fail(std::string("Could not prepare the push: ") + std::strerror(errno));
  ::unlink(tmpl.c_str());
  auto written = write_push_body(form, boundary, fd.get());
  if (!written) return std::unexpected(written.error());
  return fd;
}

}  // namespace

PushForm push_meta_part(PushForm form, std::string meta_json) {
  PushFormPart part;
  part.name = "meta";
  part.data = std::move(meta_json);
  form.push_back(std::move(part));
  return form;
}

Result<void> write_push_body(PushForm& form, std::string_view boundary, int out) {
  std::vector<char> buf(64 * 1024);
  for (auto& part : form) {
    std::string head = "--" + std::string(boundary) + "\r\nContent-Disposition: form-data; name=\"" +
                       form_quoted(part.name) + "\"";
    if (!part.filename.empty()) head += "; filename=\"" + form_quoted(part.filename) + "\"";
    head += "\r\n\r\n";
    if (auto w = write_out(out, head); !w) return w;
    if (part.file) {
      // Exactly the examined length: a file that grew meanwhile is cut there, one that
      // shrank makes the push fail rather than send a body of the wrong length.
      std::uint64_t left = part.size;
      while (left > 0) {
        ssize_t n = ::read(part.file->get(), buf.data(), std::min<std::uint64_t>(buf.size(), left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("Could not read " + part.filename + ": " + std::strerror(errno));
        if (n == 0) return fail("Could not read " + part.filename + ": it became shorter while being sent");
        if (auto w = write_out(out, std::string_view(buf.data(), static_cast<std::size_t>(n))); !w) return w;
        left -= static_cast<std::uint64_t>(n);
      }
    } else if (auto w = write_out(out, part.data); !w) {
      return w;
    }
    if (auto w = write_out(out, "\r\n"); !w) return w;
  }
  if (auto w = write_out(out, "--" + std::string(boundary) + "--\r\n"); !w) return w;
  return {};
}

std::string push_import_url(std::string_view push_url) {
  std::string url = trim(push_url);
  url += url.find('?') == std::string::npos ? "?" : "&";
  url += "action=import";
  return url;
}

std::string push_not_json_error(std::uint16_t status) {
  return "The server answered HTTP " + std::to_string(status) + " with something that is not JSON.";
}

Result<PushAccepted> push_to_endpoint(const Json& meta, const fs::path& dir, std::string_view push_url,
                                      std::string_view token) {
  PushForm form = push_meta_part({}, dump_compact(meta));
  if (auto files = meta.find("files"); files != meta.end() && files->is_object()) {
    for (const auto& [role, value] : files->items()) {
      if (!value.is_string()) continue;
      const std::string name = value.get<std::string>();
      if (!plain_file_name(name)) continue;
      const fs::path path = dir / name;
      auto opened = open_regular_errno(path);
      if (!opened) {
        const int err = opened.error();
        // Out of descriptors or memory the push cannot be whole; any other failure means
        // there is no regular file of that name to send.
        if (err == EMFILE || err == ENFILE || err == ENOMEM)
          return fail(path.string() + ": " + std::strerror(err));
        continue;
      }
      UniqueFd fd = std::move(*opened);
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) return fail(path.string() + ": " + std::strerror(errno));
      const auto size = static_cast<std::uint64_t>(st.st_size);
      if (size > PUSH_MAX_FILE_BYTES) continue;
      PushFormPart part;
      part.name = role;
      part.filename = name;
      part.file = std::move(fd);
      part.size = size;
      form.push_back(std::move(part));
    }
  }

  const std::string boundary = random_boundary();
  auto body = body_file_for(form, boundary);
  if (!body) return std::unexpected(body.error());
  HttpRequest request;
  request.method = "POST";
  request.url = push_import_url(push_url);
  request.headers.push_back(HttpHeader{"Content-Type", "multipart/form-data; boundary=" + boundary});
  request.headers.push_back(HttpHeader{std::string(PUSH_TOKEN_HEADER), std::string(token)});
  request.timeout = PUSH_TIMEOUT;
  request.body_file = "/proc/self/fd/" + std::to_string(body->get());
  request.max_body_bytes = PUSH_ANSWER_MAX_BYTES;
  // The library would send the token and the whole item again to whatever host a redirect
  // names; a redirect is an answer like any other status that is not a success.
  request.follow_redirects = false;
  // A status with a body that broke off goes on as an answer that is not JSON.
  request.keep_cut_answer = true;
  auto answer = http_client().send(request);
  if (!answer) return fail(answer.error().message);

  auto parsed = parse_json(answer->body);
  const auto status = static_cast<std::uint16_t>(answer->status);
  if (!parsed) return fail(push_not_json_error(status));
  auto member = [&](const char* key) -> Json {
    if (!parsed->is_object()) return nullptr;
    auto it = parsed->find(key);
    return it == parsed->end() ? Json(nullptr) : *it;
  };
  const Json ok = member("ok");
  if (answer->status == 200 && ok.is_boolean() && ok.get<bool>())
    return PushAccepted{member("id"), member("files")};
  const Json error = member("error");
  if (error.is_string()) return fail(error.get<std::string>());
  return fail("HTTP " + std::to_string(answer->status));
}

}  // namespace bc

/*
 * Turns an audio or video file into a Transcript from Deepgram or, as the fall-back, OpenAI, and
 * reports every problem as the result's note. A file over the shrink size is first copied to mono
 * audio with ffmpeg when ffmpeg is found, and the file chosen then is what both services receive.
 * Deepgram is called only with a Deepgram key; its failure is kept in `pending`, and OpenAI is
 * tried next when there is an OpenAI key. The small JSON helpers give null or 0 for a missing or
 * mistyped member, so an answer of an unexpected shape reads as empty.
 */
#include "ai/transcribe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "ai/endpoints.hpp"
#include "platform/fs.hpp"
#include "extract/text.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "net/http_client.hpp"
#include "text/json.hpp"
#include "config/tools.hpp"
#include "text/unicode.hpp"

namespace bc {
namespace fs = std::filesystem;
namespace {

constexpr const char* DEEPGRAM_PATH =
    "/v1/listen?model=nova-2&smart_format=true&punctuate=true&paragraphs=true&detect_language=true";
constexpr const char* OPENAI_PATH = "/v1/audio/transcriptions";
// A transcript of hours with word timings stays far below this.
constexpr std::uint64_t ANSWER_MAX_BYTES = 64ull << 20;
constexpr const char* NO_KEY_NOTE =
    "No transcription key is saved (Deepgram or OpenAI on the Settings page). The file is stored, not "
    "transcribed.";

// Turns an errno value into its system message for the user's note.
std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// An unreadable or missing file gives no size, and each size check that uses this is then skipped
// rather than failed.
std::optional<std::uint64_t> size_of(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  return n;
}

// Null for a non-object as well as for a missing key, so a chain of lookups through absent levels
// stays null.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const Json* first_element(const Json* arr) {
  if (!arr || !arr->is_array() || arr->empty()) return nullptr;
  return &(*arr)[0];
}

// The pointer refers into `obj`, so it is valid only while that Json lives.
const std::string* string_member(const Json* obj, const char* key) {
  if (!obj) return nullptr;
  const Json* v = member(*obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Missing or non-numeric means 0, which Transcript reads as an unknown duration.
double number_member(const Json* obj, const char* key) {
  if (!obj) return 0;
  const Json* v = member(*obj, key);
  return v && v->is_number() ? v->get<double>() : 0;
}

// A body that is not JSON becomes an empty object: every lookup then finds nothing and the error
// detail is empty.
Json parse_body(const std::string& body) { return parse_json(body).value_or(Json::object()); }

Transcript failure(std::string note) { return Transcript{{}, 0, std::move(note)}; }

// If the path cannot be made absolute, it is used as given.
fs::path absolute_path(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return ec ? p : a;
}

// Runs ffmpeg to make a mono audio copy; its status is not looked at, only its output.
void shrink(const fs::path& ffmpeg, const fs::path& input, const fs::path& output,
            std::chrono::milliseconds deadline) {
  ProcessSpec spec;
  // Absolute paths, so that neither file name can read as an option or a protocol.
  spec.argv = {ffmpeg.string(),
               "-y",
               "-i",
               absolute_path(input).string(),
               "-vn",
               "-ac",
               "1",
               "-b:a",
               "64k",
               absolute_path(output).string()};
  quiet_command(spec);
  // If ffmpeg cannot start, nothing is written, and the caller's size check sends the original
  // file instead.
  auto child = ChildProcess::spawn(spec);
  if (!child) return;
  if (!child->wait_until(std::chrono::steady_clock::now() + deadline)) {
    // A run cut short leaves a partial file that must not be uploaded.
    child->kill_group();
    std::error_code ec;
    fs::remove(output, ec);
  }
}

// symlink_status does not follow a link at audio.m4a, so only a regular file there is uploaded; at
// 1000 bytes or fewer the output is not taken as real audio.
bool usable_shrunk_file(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  const auto n = size_of(p);
  return n && *n > 1000;
}

}  // namespace

Transcript transcribe(const fs::path& file, std::string_view name, const fs::path& item_dir,
                      const Config& config, const TranscribeLimits& limits) {
  fs::path upload = file;
  std::string mime = media_mime(name);

  // For example a 70 MB file is shrunk; if ffmpeg is missing or its output is unusable, the
  // original is uploaded with its own MIME type.
  if (auto size = size_of(file); size && *size > SHRINK_ABOVE_BYTES) {
    if (auto ffmpeg = find_tool("ffmpeg")) {
      const fs::path shrunk = item_dir / "audio.m4a";
      shrink(*ffmpeg, file, shrunk, limits.shrink_deadline);
      if (usable_shrunk_file(shrunk)) {
        upload = shrunk;
        mime = "audio/mp4";
      }
    }
  }

  const HttpClient client = http_client();
  // Deepgram's failure note, used only when there is no OpenAI key to try.
  std::string pending;

  // A key of only spaces counts as no key.
  const std::string deepgram_key = trim(config.deepgram_key);
  if (!deepgram_key.empty()) {
    // Opening the file first turns an unreadable file into a note with the system's reason; the
    // request itself reads the file by path.
    if (UniqueFd fd(::open(upload.c_str(), O_RDONLY | O_CLOEXEC)); fd.get() < 0) {
      pending = "Could not open the file: " + os_error(errno);
    } else {
      HttpRequest req;
      req.method = "POST";
      req.url = join_url(deepgram_base_url(), DEEPGRAM_PATH);
      req.headers = {{"Authorization", "Token " + deepgram_key}, {"Content-Type", mime}};
      req.body_file = upload;  // streamed in 4096-byte reads, with the file's Content-Length
      req.timeout = limits.request_timeout;
      req.max_body_bytes = ANSWER_MAX_BYTES;
      req.keep_cut_answer = true;  // a cut-off body is an unreadable one; the status stands
      // The library would send the key and the recording again to whatever address a
      // redirect names; a redirect is an answer like any other status.
      req.follow_redirects = false;
      auto res = client.send(req);
      if (!res) {
        pending = "Deepgram call failed: " + res.error().message;
      } else {
        const Json body = parse_body(res->body);
        // The text is read at results.channels[0].alternatives[0], preferring its paragraphs
        // transcript over the plain one.
        if (res->status == 200) {
          const Json* results = member(body, "results");
          const Json* channel = first_element(results ? member(*results, "channels") : nullptr);
          const Json* alt = first_element(channel ? member(*channel, "alternatives") : nullptr);
          std::string text;
          const Json* paragraphs = alt ? member(*alt, "paragraphs") : nullptr;
          if (const std::string* t = string_member(paragraphs, "transcript")) {
            text = *t;
          } else if (const std::string* t2 = string_member(alt, "transcript")) {
            text = *t2;
          }
          const double duration = number_member(member(body, "metadata"), "duration");
          // A 200 answer without speech ends the run here; OpenAI is not tried.
          if (trim_view(text).empty())
            return Transcript{{}, duration, "Deepgram returned no speech for this file."};
          return Transcript{normalize_text(text), duration, {}};
        }
        // err_msg is taken whenever it is present, else message; with neither a string the note
        // ends after the status, as in "Deepgram answered HTTP 401: ".
        std::string detail;
        const Json* msg = member(body, "err_msg");
        if (!msg) msg = member(body, "message");
        if (msg && msg->is_string()) detail = msg->get<std::string>();
        pending = "Deepgram answered HTTP " + std::to_string(res->status) + ": " + detail;
      }
    }
  }

  const std::string openai_key = trim(config.openai_key);
  // Reached after any Deepgram failure or with no Deepgram key.
  if (openai_key.empty()) return failure(pending.empty() ? NO_KEY_NOTE : pending);

  // The size checked is that of the file to be sent, the shrunk copy when there is one: a 30 MB
  // file stays below the shrink size, so without a Deepgram success it stops here.
  if (auto size = size_of(upload); size && *size > OPENAI_MAX_BYTES) {
    return failure("OpenAI transcription takes files up to 25 MB; this one is " + human_size(*size) +
                   ". Add a Deepgram key, or put ffmpeg on the PATH so the audio can be shrunk.");
  }
  // The whole file is held in memory, since it goes into a multipart body.
  auto bytes = read_file_plain_error(upload);
  if (!bytes) return failure("Could not read the file: " + bytes.error().message);

  std::string file_name = upload.filename().string();
  if (file_name.empty()) file_name = "audio";

  HttpRequest req;
  req.method = "POST";
  req.url = join_url(openai_base_url(), OPENAI_PATH);
  req.headers = {{"Authorization", "Bearer " + openai_key}};
  // verbose_json makes the answer carry `duration` along with `text`.
  req.multipart.push_back(MultipartPart{"model", "whisper-1", std::nullopt, "", ""});
  req.multipart.push_back(MultipartPart{"response_format", "verbose_json", std::nullopt, "", ""});
  req.multipart.push_back(MultipartPart{"file", std::move(*bytes), std::nullopt, file_name, mime});
  req.timeout = limits.request_timeout;
  req.max_body_bytes = ANSWER_MAX_BYTES;
  req.keep_cut_answer = true;
  req.follow_redirects = false;  // as for Deepgram: the key goes to the service's address only
  auto res = client.send(req);
  if (!res) return failure("OpenAI call failed: " + res.error().message);

  const Json body = parse_body(res->body);
  // A 200 answer with empty or missing text falls through to the error note, which then shows HTTP
  // 200.
  if (res->status == 200) {
    if (const std::string* text = string_member(&body, "text"); text && !text->empty()) {
      return Transcript{normalize_text(*text), number_member(&body, "duration"), {}};
    }
  }
  const Json* err = member(body, "error");
  const std::string* msg = string_member(err, "message");
  return failure("OpenAI transcription answered HTTP " + std::to_string(res->status) + ": " +
                 (msg ? *msg : ""));
}

}  // namespace bc

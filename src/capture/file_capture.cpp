/*
 * Finishes an item whose file already sits in its folder. capture_file picks one step by the
 * item's type (image, audio or video, a .pdf that is not a PDF, or another document). Each step
 * returns a StepOutcome, and only apply_outcome copies it into the meta. When `ai` is set, the
 * outcome's input goes to run_ai_step, which marks the item done or stored. A whole PDF that came
 * back done has its "scanned" notes swapped for pdf_note. Working copies are then removed, the
 * notes are joined into `error`, and the meta is saved under the store lock.
 */
#include "capture/file_capture.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <utility>

#include "ai/apply.hpp"
#include "extract/extract_text.hpp"
#include "extract/html_reader.hpp"
#include "extract/text.hpp"
#include "extract/thumbnail.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "store/item_files.hpp"
#include "store/item_change.hpp"
#include "store/items.hpp"
#include "config/tools.hpp"
#include "text/unicode.hpp"

namespace bc {

namespace {

namespace fs = std::filesystem;

// Used when the image type is unknown or the file to send, reduced or not, is above
// AI_IMAGE_MAX_BYTES; the image is still kept with its thumbnail.
constexpr std::string_view IMAGE_NOT_SENDABLE =
    "This image type or size cannot be sent to the AI (JPEG, PNG, GIF or WebP up to 20 MB). It was stored "
    "without a description.";
constexpr std::string_view MISNAMED_HTML =
    "This file is named .pdf but is really a saved web page (HTML), so it was read as a web page.";
constexpr std::string_view MISNAMED_TEXT =
    "This file is named .pdf but is not a PDF, so it was read as plain text.";
constexpr std::string_view PDF_NOTE =
    "Little text was stored in the PDF itself (it may be scanned); the AI read the pages directly for the "
    "summary.";
// contains_scanned_marker matches this case-sensitively, so a change of wording in the
// extraction's note stops PDF_NOTE from replacing it.
constexpr std::string_view SCANNED_MARKER = "may be scanned";

// A size that cannot be read counts as 0, so such an image gets no reduced copy and passes the AI
// size check.
std::uint64_t file_length(const fs::path& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

// Errors count as false, so a frame that was never written is simply not recorded.
bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// A file counts as a PDF when its first read (up to 1024 bytes) holds the signature
// anywhere: some producers put a few bytes of junk before it.
bool looks_like_pdf(const fs::path& path) {
  auto fd = open_regular(path);
  if (!fd) return false;
  char buf[1024];
  std::size_t n = 0;
  // One read may return fewer bytes than asked, so it loops; EINTR retries, while end of file or
  // an error stops with what has arrived.
  while (n < sizeof buf) {
    const ssize_t got = ::read(fd->get(), buf + n, sizeof buf - n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    n += static_cast<std::size_t>(got);
  }
  // Fewer than five bytes cannot hold "%PDF-".
  if (n < 5) return false;
  return std::string_view(buf, n).find("%PDF-") != std::string_view::npos;
}

// The text the model is given instead of an empty one, so the AI step still has an input naming
// the file.
std::string no_text_placeholder(std::string_view name, std::uint64_t size) {
  return "(No text could be read from this file. Name: " + std::string(name) + ", size: " + human_size(size) +
         ")";
}

// The thumbnailer and the reduced copy are extras: whatever goes wrong in them, the
// capture goes on without their file.
template <class Make>
auto quietly(Make make) -> decltype(make()) {
  // Any exception gives a value-initialised result: false for make_thumbnail, and a result with no
  // flags set for make_image_copies.
  try {
    return make();
  } catch (...) {
    return {};
  }
}

// Writes the item's text; its count of characters is what the meta records.
Result<std::uint64_t> store_text(const fs::path& dir, const std::string& text) {
  auto written = write_file(dir / "content.txt", text);
  if (!written) return std::unexpected(written.error());
  return static_cast<std::uint64_t>(count_chars(text));
}

// ffprobe's idea of the container's duration; 0 when it cannot tell.
double probe_duration(const fs::path& file) {
  // Every failure gives 0: no ffprobe, a failed run, empty output, or output that is not one
  // finite number. For example, "N/A" leaves strtod's end short of the text's end.
  auto ffprobe = find_tool("ffprobe");
  if (!ffprobe) return 0;
  ProcessSpec spec;
  spec.argv = {ffprobe->string(),
               "-v",
               "error",
               "-show_entries",
               "format=duration",
               "-of",
               "default=noprint_wrappers=1:nokey=1",
               file.string()};
  spec.capture_stdout = true;
  // The answer is one number, so a few KiB of output is plenty.
  spec.stdout_limit = 4096;
  auto ran = run_process(spec);
  if (!ran) return 0;
  std::string text = trim(ran->out);
  if (text.empty()) return 0;
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(d)) return 0;
  return d;
}

// One still at three seconds, 640 pixels wide.
void grab_frame(const fs::path& file, const fs::path& frame) {
  // The result is not checked here; media_step looks for frame.jpg instead. "-y" overwrites an old
  // frame, and "scale=640:-1" keeps the aspect ratio.
  auto ffmpeg = find_tool("ffmpeg");
  if (!ffmpeg) return;
  ProcessSpec spec;
  spec.argv = {ffmpeg->string(), "-y",          "-ss", "3", "-i", file.string(), "-frames:v", "1", "-vf",
               "scale=640:-1",   frame.string()};
  quiet_command(spec);
  (void)run_process(spec);
}

// What every step of one file capture reads.
struct FileCaptureContext {
  // References are enough: the context lives only during one capture_file call, whose arguments
  // outlive it.
  const Config& config;
  const CaptureLimits& limits;
  fs::path dir;           // the item's folder
  fs::path file;          // the stored original
  std::string_view name;  // the name as uploaded
  std::string ext;        // of `name`
  std::string type;       // the item kind
  std::uint64_t size = 0;
};

// What a step made of the file; capture_file applies it to the meta. Unset fields add nothing.
struct StepOutcome {
  // Unset means the AI step is skipped and the item ends as stored.
  std::optional<AiInput> input;             // what the model is to read
  std::optional<std::uint64_t> text_chars;  // content.txt was written, with this many characters
  std::string duration;                     // as format_duration gives it
  std::uint64_t pages = 0;
  bool frame = false;  // frame.jpg
  bool thumb = false;  // thumb.jpg
  CaptureNotes notes;
};

// The one place a step's outcome reaches the item's meta.
void apply_outcome(Json& meta, CaptureNotes& notes, StepOutcome& out) {
  // Moves the outcome's notes out, appending them after those already gathered.
  if (!out.duration.empty()) json_set(meta, "duration", out.duration);
  if (out.pages != 0) json_set(meta, "pages", out.pages);
  if (out.text_chars) {
    meta_files(meta)["text"] = "content.txt";
    json_set(meta, "text_chars", *out.text_chars);
  }
  if (out.frame) meta_files(meta)["frame"] = "frame.jpg";
  if (out.thumb) meta_files(meta)["thumb"] = "thumb.jpg";
  for (auto& n : out.notes) notes.push_back(std::move(n));
}

Result<StepOutcome> image_step(const FileCaptureContext& ctx) {
  StepOutcome out;
  std::string mime = image_mime(ctx.name);
  fs::path send = ctx.file;
  // Both copies come from one decoding of the file.
  const fs::path reduced =
      !mime.empty() && ctx.size > AI_IMAGE_REDUCE_ABOVE ? ctx.dir / "ai-send.jpg" : fs::path();
  // A reduced copy is asked for only when the type is known and the file exceeds
  // AI_IMAGE_REDUCE_ABOVE, e.g. a 6 MB PNG. An empty path asks for the thumbnail alone.
  const ImageCopies made =
      quietly([&] { return make_image_copies(ctx.file, ctx.dir / "thumb.jpg", reduced); });
  out.thumb = made.thumb;
  // The model gets the reduced JPEG, so the MIME type follows it, and its own length is what is
  // checked below.
  if (made.ai) {
    send = reduced;
    mime = "image/jpeg";
  }
  if (mime.empty() || file_length(send) > AI_IMAGE_MAX_BYTES) {
    out.notes.emplace_back(IMAGE_NOT_SENDABLE);
  } else {
    out.input = AiInput(AiInput::Image{send, mime});
  }
  return out;
}

Result<StepOutcome> media_step(const FileCaptureContext& ctx) {
  StepOutcome out;
  Transcript t = transcribe(ctx.file, ctx.name, ctx.dir, ctx.config, ctx.limits.transcribe);
  if (!t.note.empty()) out.notes.push_back(t.note);
  double duration = t.duration;
  // Written as !(d > 0) so that NaN from transcription also falls back to ffprobe.
  if (!(duration > 0)) duration = probe_duration(ctx.file);
  if (duration > 0) out.duration = format_duration(duration);

  // An empty transcript leaves the input unset, so the AI step is not run and the item is stored.
  if (!t.text.empty()) {
    auto stored = store_text(ctx.dir, t.text);
    if (!stored) return std::unexpected(stored.error());
    out.text_chars = *stored;
    out.input = AiInput(AiInput::Text{std::move(t.text)});
  }
  // Only a video gets a frame, and its thumbnail is made from that frame, not from the file.
  if (ctx.type == "video") {
    fs::path frame = ctx.dir / "frame.jpg";
    grab_frame(ctx.file, frame);
    if (is_regular(frame)) {
      out.frame = true;
      out.thumb = quietly([&] { return make_thumbnail(frame, ctx.dir / "thumb.jpg"); });
    }
  }
  return out;
}

Result<StepOutcome> misnamed_pdf_step(const FileCaptureContext& ctx) {
  StepOutcome out;
  auto bytes = read_file(ctx.file);
  // An unreadable file is treated as empty: it gets MISNAMED_TEXT and then the placeholder.
  std::string raw = lossy_utf8(bytes ? std::string_view(*bytes) : std::string_view());
  std::string lower = to_lower(raw);
  std::string text;
  // Searched in lower case anywhere in the file, so "<HTML" or "<!DOCTYPE" also mark it as a web
  // page.
  if (lower.find("<html") != std::string::npos || lower.find("<!doctype") != std::string::npos) {
    out.notes.emplace_back(MISNAMED_HTML);
    text = read_html(raw, "").text;
  } else {
    out.notes.emplace_back(MISNAMED_TEXT);
    text = normalize_text(raw);
  }
  if (!text.empty()) {
    auto stored = store_text(ctx.dir, text);
    if (!stored) return std::unexpected(stored.error());
    out.text_chars = *stored;
    out.input = AiInput(AiInput::Text{std::move(text)});
  } else {
    out.input = AiInput(AiInput::Text{no_text_placeholder(ctx.name, ctx.size)});
  }
  return out;
}

Result<StepOutcome> document_step(const FileCaptureContext& ctx) {
  Extracted got;
  // A failing extraction is the one failure of this step that ends the capture.
  try {
    got = extract_text(ctx.file, ctx.name);
  } catch (const std::exception& e) {
    return fail(std::string("The text of the file could not be read: ") + e.what());
  } catch (...) {
    return fail("The text of the file could not be read.");
  }
  StepOutcome out;
  if (!got.note.empty()) out.notes.push_back(got.note);
  out.pages = got.pages;
  if (!got.text.empty()) {
    auto stored = store_text(ctx.dir, got.text);
    if (!stored) return std::unexpected(stored.error());
    out.text_chars = *stored;
  }
  // Reached only by a real PDF (capture_file already routed misnamed ones). One within both
  // limits, say 10 MB and 40 pages, is sent whole with its text, even when that text is empty.
  if (ctx.ext == "pdf" && ctx.size <= AI_PDF_MAX_BYTES && got.pages <= AI_PDF_MAX_PAGES) {
    out.input = AiInput(AiInput::Pdf{ctx.file, std::move(got.text)});
  } else if (!got.text.empty()) {
    out.input = AiInput(AiInput::Text{std::move(got.text)});
  } else {
    out.input = AiInput(AiInput::Text{no_text_placeholder(ctx.name, ctx.size)});
  }
  return out;
}

// Only a regular file is removed, and errors are ignored, so an absent file is fine.
void remove_if_file(const fs::path& path) {
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) fs::remove(path, ec);
}

}  // namespace

Result<CapturedItem> capture_file(ItemStore& store, ItemChange& change, Json meta, AiUsage usage,
                                  const Config& config,
                                  const fs::path& root, const fs::path& file, std::string_view original_name,
                                  bool ai, const CaptureLimits& limits) {
  auto dir_result = item_dir(root, json_str(meta, "id"), true);
  if (!dir_result) return std::unexpected(dir_result.error());
  const fs::path dir = *dir_result;
  CaptureNotes notes;

  // The extension comes from the uploaded name, not from the stored file.
  const FileCaptureContext ctx{
      config,           limits, dir, file, original_name, file_ext(original_name), json_str(meta, "type"),
      file_length(file)};
  json_set(meta, "size", ctx.size);

  // Any other type keeps this empty outcome: no files, no input, status stored.
  Result<StepOutcome> step = StepOutcome{};
  if (ctx.type == "image") {
    step = image_step(ctx);
  } else if (ctx.type == "audio" || ctx.type == "video") {
    step = media_step(ctx);
  } else if (ctx.type == "document" && ctx.ext == "pdf" && !looks_like_pdf(file)) {
    step = misnamed_pdf_step(ctx);
  } else if (ctx.type == "document") {
    step = document_step(ctx);
  }
  if (!step) return std::unexpected(step.error());
  apply_outcome(meta, notes, *step);

  set_status(meta, ItemStatus::captured);
  bool pdf_input = false;
  if (ai && step->input) {
    // Read before the input is moved into run_ai_step.
    pdf_input = std::holds_alternative<AiInput::Pdf>(step->input->value);
    run_ai_step(std::move(*step->input), config, root, meta, usage, notes, limits.ai);
  } else {
    set_status(meta, ItemStatus::stored);
  }

  // Only when the PDF itself went to the model and the summary succeeded, since the model then
  // read the pages and the extraction's remark no longer applies.
  if (pdf_input && has_status(meta, ItemStatus::done)) {
    bool scanned = false;
    for (const auto& n : notes) scanned = scanned || contains_scanned_marker(n);
    if (scanned) {
      drop_scanned_notes(notes);
      json_set(meta, "pdf_note", std::string(PDF_NOTE));
    }
  }

  // Removed whether or not the AI step ran or succeeded.
  remove_if_file(dir / "ai-send.jpg");
  remove_if_file(dir / "audio.m4a");

  json_set(meta, "ai", ai_usage(usage));
  json_set(meta, "error", join_notes(notes));
  // The store lock is held only for the save, after all slow work is done.
  auto held = lock_for_change(store, root);
  if (!held) return std::unexpected(held.error());
  auto saved = save_meta(*held, change, root, meta);
  if (!saved) return std::unexpected(saved.error());
  return CapturedItem{std::move(meta), std::move(usage)};
}

void run_ai_step(AiInput input, const Config& config, const fs::path& root, Json& meta, AiUsage& usage,
                 CaptureNotes& notes, const AiRequestLimits& limits) {
  auto result = ai_summarize(meta, config, std::move(input), usage, limits);
  // The failure message becomes a note, and the item stays stored without a record.
  if (!result) {
    notes.push_back(std::move(result.error().message));
    set_status(meta, ItemStatus::stored);
    return;
  }
  apply_ai_result(root, meta, *result);
  set_status(meta, ItemStatus::done);
}

std::string format_duration(double seconds) {
  std::uint64_t s = 0;
  // NaN, zero and negative values give 0 and so "".
  if (std::isnan(seconds) || seconds <= 0) {
    s = 0;
  } else if (seconds >= 18446744073709551616.0) {
    s = std::numeric_limits<std::uint64_t>::max();
  } else {
    s = static_cast<std::uint64_t>(seconds);
  }
  // Also catches fractions under one second, e.g. 0.7 truncates to 0.
  if (s == 0) return "";
  char buf[48];
  // From 3600 seconds on: 3725 gives "1:02:05", while 125 gives "2:05".
  if (s > 3599) {
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  }
  return buf;
}

bool contains_scanned_marker(std::string_view note) {
  return note.find(SCANNED_MARKER) != std::string_view::npos;
}

// erase_if keeps the remaining notes in their order.
void drop_scanned_notes(CaptureNotes& notes) { std::erase_if(notes, contains_scanned_marker); }

std::string join_notes(const CaptureNotes& notes) {
  std::string out;
  for (const auto& n : notes) {
    // A space only between notes: {"a", "b"} gives "a b", and no notes give "".
    if (!out.empty()) out += ' ';
    out += n;
  }
  return out;
}

}  // namespace bc

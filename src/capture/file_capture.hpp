#pragma once
// Finishing an item whose file is already stored in its folder (an upload, or a file a
// web address pointed at), and the AI step shared by every kind of capture.
//
// Everything here blocks: capture_file runs the thumbnailer, ffprobe, ffmpeg, the text
// extraction, the transcription and the model call one after the other. Callers on the
// server's I/O threads run it on the blocking pool, holding the capture mutex, so one
// capture works on the item store at a time. No state is kept between calls.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ai/summary.hpp"
#include "ai/transcribe.hpp"
#include "ai/usage.hpp"
#include "platform/error.hpp"
#include "config/config.hpp"
#include "store/item_change.hpp"
#include "store/item_store.hpp"
#include "text/json.hpp"

namespace bc {

// Sentences for the user about everything that went wrong without ending a capture, in
// the order they arose; joined with one space into the item's `error` at the end.
using CaptureNotes = std::vector<std::string>;

// A saved item and the model usage of the run that made it.
struct CapturedItem {
  Json meta;
  AiUsage usage;
};

// Time limits of the outside services a capture calls; the defaults are the services'
// own. Tests shorten them.
struct CaptureLimits {
  AiRequestLimits ai;
  TranscribeLimits transcribe;
};

// Images above this are sent to the AI as a reduced JPEG copy.
inline constexpr std::uint64_t AI_IMAGE_REDUCE_ABOVE = 4194304;
// The largest image file the AI is sent.
inline constexpr std::uint64_t AI_IMAGE_MAX_BYTES = 20971520;
// PDFs up to this size and page count are sent to the AI as the file itself.
inline constexpr std::uint64_t AI_PDF_MAX_BYTES = 31457280;
inline constexpr std::uint64_t AI_PDF_MAX_PAGES = 100;

// Finishes the item `meta` (its `id`, `type` and the `files` role original already set)
// whose file is stored at `file`; `original_name` is the file's (safe) name as uploaded and
// decides how it is read. Makes thumbnails, the text, the duration and the video frame as
// the type asks, runs the AI step when `ai` is set and saves meta.json. `usage` is filled by
// the AI step and handed back. Its meta.json goes through `change`, the new item's, which the
// caller makes done once this succeeds. Errors (the change then undoes the item): the item
// folder cannot be made, content.txt, meta.json or the index cannot be written, the text
// extraction itself failed. Everything else becomes a note in the item's `error`.
Result<CapturedItem> capture_file(ItemStore& store, ItemChange& change, Json meta, AiUsage usage,
                                  const Config& config,
                                  const std::filesystem::path& root, const std::filesystem::path& file,
                                  std::string_view original_name, bool ai, const CaptureLimits& limits = {});

// Asks the model for the item's record from `input` and applies it to `meta`: `status`
// becomes "done"; on failure the message is appended to `notes` and `status` becomes
// "stored". Adds the call's tokens to `usage`. Never saves meta.json (apply_ai_result may
// write content.txt under `root`).
void run_ai_step(AiInput input, const Config& config, const std::filesystem::path& root, Json& meta,
                 AiUsage& usage, CaptureNotes& notes, const AiRequestLimits& limits = {});

// Whole seconds as "M:SS", or "H:MM:SS" from an hour on; "" under one second. Negative
// and NaN give ""; values past the 64-bit range count as its largest value.
std::string format_duration(double seconds);

// True when `note` contains "may be scanned" (case-sensitive): the extraction's remark
// that a PDF held little text of its own.
bool contains_scanned_marker(std::string_view note);

// Removes the notes that contains_scanned_marker finds, keeping the others in order.
void drop_scanned_notes(CaptureNotes& notes);

// The notes as the item's `error` text: joined with one space.
std::string join_notes(const CaptureNotes& notes);

}  // namespace bc

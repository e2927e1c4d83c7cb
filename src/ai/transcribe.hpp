#pragma once
// Transcription of an uploaded audio or video file: Deepgram first, OpenAI's service as
// the fall-back. Files over 60 MiB are first shrunk to mono 64 kbit/s audio with ffmpeg,
// written as audio.m4a in the item folder (left there for the caller to remove).
//
// transcribe blocks for the whole run (the shrink and the upload may each take up to 30
// minutes): run it on the blocking pool. Any thread; no state of its own. Keys travel
// only in their Authorization headers and are never logged.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace bc {

struct Transcript {
  std::string text;     // normalised transcript; empty when there is none
  double duration = 0;  // seconds, as the service reported it; 0 when unknown
  std::string note;     // a sentence for the user; empty when the transcript was obtained
};

// Files larger than this are shrunk first when ffmpeg is found.
inline constexpr std::uint64_t SHRINK_ABOVE_BYTES = 62914560;
// The largest file OpenAI's transcription takes.
inline constexpr std::uint64_t OPENAI_MAX_BYTES = 26214400;

struct TranscribeLimits {
  std::chrono::milliseconds request_timeout{std::chrono::seconds(1800)};  // each service call
  std::chrono::milliseconds shrink_deadline{std::chrono::seconds(1800)};  // the ffmpeg run
};

// Transcribes the file at `file`; `name` is the file's name (it gives the MIME type) and
// `item_dir` the item folder where audio.m4a may be written. Never fails: every problem
// is the note of the result, whose text is then empty and duration 0.
Transcript transcribe(const std::filesystem::path& file, std::string_view name,
                      const std::filesystem::path& item_dir, const Config& config,
                      const TranscribeLimits& limits = {});

}  // namespace bc

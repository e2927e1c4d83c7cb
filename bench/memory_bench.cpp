// Peak memory of the text cleaners and of form decoding on large inputs.
//
//   memory_bench [DIR]   DIR (default /tmp) holds the 64 MiB text file while it is read
//
// Each figure is the rise of the process's peak resident memory (VmHWM, reset through
// /proc/self/clear_refs before every step) over the resident memory before it, beside the
// rise for one plain copy of the text measured in the same run (1.00 x input when the
// measure is sound): "x input" is how many copies of its input a step holds at its peak.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "extract/extract_text.hpp"
#include "extract/text.hpp"
#include "main/api.hpp"
#include "platform/fs.hpp"

namespace fs = std::filesystem;

namespace {

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The rise of the peak while `step` runs, in bytes.
double peak_rise(const std::function<void()>& step) {
  reset_peak();
  const long before = status_kib("VmRSS");
  step();
  return static_cast<double>(status_kib("VmHWM") - before) * 1024.0;
}

// Prose-like text: words, runs of spaces and tabs, no-break spaces, line breaks, blank
// lines, dashes and curly quotes; most words are followed by a match of a cleaner.
std::string sample_text(std::size_t size) {
  static const char* const pieces[] = {"council ",
                                       "budget  ",
                                       "plan\t ",
                                       "park\xC2\xA0",
                                       "road\n",
                                       "\n\n\n",
                                       "1990\xE2\x80\x93",
                                       "rock \xE2\x80\x94 roll ",
                                       "\xE2\x80\x9Cq\xE2\x80\x9D ",
                                       "it\xE2\x80\x99s "};
  std::mt19937 rng(7);
  std::string out;
  out.reserve(size + 32);
  while (out.size() < size) out += pieces[rng() % std::size(pieces)];
  out.resize(size);
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

std::string form_escaped(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 2);
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      out.push_back(static_cast<char>(c));
    else if (c == ' ')
      out.push_back('+');
    else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

void row(const char* name, double input, double rise) {
  std::printf("%-32s input %6.1f MiB   peak rise %7.1f MiB   %5.2f x input\n", name, input / 1048576.0,
              rise / 1048576.0, rise / input);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? argv[1] : "/tmp";
  const std::size_t text_size = 64u << 20;

  std::string text = sample_text(text_size);
  const double n = static_cast<double>(text.size());
  std::size_t sink = 0;
  const double copy = peak_rise([&] {
    std::string c = text;
    sink += c.size();
  });
  row("reference: one plain copy", n, copy);

  row("normalize_text", n, peak_rise([&] { sink += bc::normalize_text(text).size(); }));
  row("tidy_text", n, peak_rise([&] { sink += bc::tidy_text(text).size(); }));

  const fs::path file = dir / ("memory-bench-" + std::to_string(::getpid()) + ".txt");
  if (!bc::write_file(file, text)) {
    std::fprintf(stderr, "could not write %s\n", file.c_str());
    return 1;
  }
  row("extract_text of a .txt file", n,
      peak_rise([&] { sink += bc::extract_text(file, "big.txt").text.size(); }));
  fs::remove(file);

  // The body of a pasted text as a browser sends it; the body itself is held by the
  // caller, so the rise is what decoding adds.
  std::string body = "action=text&text=" + form_escaped(text.substr(0, text_size / 3));
  text.clear();
  text.shrink_to_fit();
  const double body_size = static_cast<double>(body.size());
  row("form body with one text field", body_size, peak_rise([&] { sink += bc::parse_form(body).size(); }));

  body.assign(60'000'000, 'a');
  for (std::size_t i = 1; i < body.size(); i += 2) body[i] = '&';
  row("form body of 60 MB a&a&a...", 60e6, peak_rise([&] { sink += bc::parse_form(body).size(); }));

  return sink == 0 ? 2 : 0;
}

// read_html of a generated article page of about 1 MB, against Gumbo's parse (and
// destroy) of the same page with default options as the reference.
//
//   cmake -S . -B build-bench-html -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRAMBLECOVE_BENCH=ON
//   -DBRAMBLECOVE_TESTS=OFF ninja -C build-bench-html extract_html_bench &&
//   build-bench-html/extract_html_bench

#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <string>

#include "extract/html_reader.hpp"

namespace {

std::string article_page() {
  std::string s =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>A long read</title>"
      "<meta property=\"og:title\" content=\"A long read\"><meta name=\"description\" content=\"About "
      "things\">"
      "<meta property=\"og:image\" content=\"/cover.jpg\"><link rel=stylesheet href=/s.css>"
      "<script>window.dataLayer = window.dataLayer || []; function "
      "gtag(){dataLayer.push(arguments);}</script>"
      "</head><body><header class=\"site-header\"><nav class=\"navbar\"><ul>";
  for (int i = 0; i < 40; ++i)
    s += "<li><a href=\"/section/" + std::to_string(i) + "\">Section " + std::to_string(i) + "</a></li>";
  s += "</ul></nav></header><div id=\"page\"><main><article class=\"post\"><h1>A long read</h1>";
  int n = 0;
  while (s.size() < 1'000'000) {
    ++n;
    s += "<h2>Part " + std::to_string(n) + " of the story</h2>";
    for (int p = 0; p < 6; ++p) {
      s +=
          "<p class=\"para\">The quick brown fox <em>jumps</em> over the lazy dog, and then it runs into the "
          "<a href=\"/wiki/forest\">forest</a> where nobody ever finds it again; caf\xC3\xA9 na\xC3\xAFve "
          "&amp; d\xC3\xA9j\xC3\xA0 vu, said the <strong>narrator</strong> with a sigh.<br>Second line of "
          "it.</p>";
    }
    s += "<figure><img src=\"img/p" + std::to_string(n) + ".jpg\" alt=\"Picture " + std::to_string(n) +
         "\"><figcaption>Caption of picture " + std::to_string(n) + "</figcaption></figure>";
    s += "<ul><li>First point</li><li>Second <b>point</b></li><li>Third point</li></ul>";
    s += "<table><tr><th>k</th><td>v1</td><td>v2</td></tr></table>";
    s += "<div class=\"share-buttons\"><p>Share this</p></div>";
  }
  s += "</article><aside class=\"sidebar\"><p>Related</p></aside></main></div>"
       "<footer class=\"site-footer\"><p>Footer "
       "text</p></footer><script>console.log(1)</script></body></html>";
  return s;
}

const std::string& page() {
  static const std::string p = article_page();
  return p;
}

void BM_GumboParse(benchmark::State& state) {
  const std::string& html = page();
  for (auto _ : state) {
    GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
    benchmark::DoNotOptimize(out->root);
    gumbo_destroy_output(&kGumboDefaultOptions, out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_GumboParse)->Unit(benchmark::kMillisecond);

// The parse as read_html does it (bounded, tracked allocations, freed in a loop).
void BM_HtmlDocument(benchmark::State& state) {
  const std::string& html = page();
  for (auto _ : state) {
    bc::HtmlDocument doc(html);
    benchmark::DoNotOptimize(doc.root());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_HtmlDocument)->Unit(benchmark::kMillisecond);

void BM_ReadHtml(benchmark::State& state) {
  const std::string& html = page();
  for (auto _ : state) {
    bc::PageInfo info = bc::read_html(html, "https://example.org/articles/long-read");
    benchmark::DoNotOptimize(info.text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_ReadHtml)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

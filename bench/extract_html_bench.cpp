// read_html of a generated article page of about 1 MB, against Gumbo's parse (and
// destroy) of the same page with default options as the reference. After the benchmarks,
// read_html of a page of 100,000 nested divs behind each of a few short prefixes of
// foreign content (svg, math) runs in turns with the same page without a prefix, and the
// median of the paired ratios is printed for each: a bounded page stays linear in its
// size whatever stands in front of it, so each ratio should be about 1.
//
//   cmake -S . -B build-bench-html -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRAMBLECOVE_BENCH=ON
//   -DBRAMBLECOVE_TESTS=OFF ninja -C build-bench-html extract_html_bench &&
//   build-bench-html/extract_html_bench

#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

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

double read_ms(const std::string& html) {
  const auto t0 = std::chrono::steady_clock::now();
  bc::PageInfo info = bc::read_html(html, "");
  benchmark::DoNotOptimize(info.text.data());
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// read_html of prefix + deep / read_html of deep: the median of `pairs` ratios of runs
// taken one right after the other.
void paired_prefix_ratio(const char* prefix, const std::string& deep, int pairs) {
  const std::string page = prefix + deep;
  std::vector<double> ratio, a_ms, b_ms;
  for (int i = 0; i < pairs; ++i) {
    const double a = read_ms(page), b = read_ms(deep);
    a_ms.push_back(a);
    b_ms.push_back(b);
    ratio.push_back(a / b);
  }
  const auto med = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("%-68s with %8.1f ms, without %6.1f ms, ratio %.2f (median of %d pairs)\n", prefix, med(a_ms),
              med(b_ms), med(ratio), pairs);
}

void deep_page_ratios() {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<div>x";
  const char* prefixes[] = {"<svg><font><script>",
                            "<b><svg></b><![CDATA[",
                            "<span><math></span><![CDATA[",
                            "<p><svg></p><![CDATA[",
                            "<math><mi><style><![CDATA[</style>",
                            "<math><annotation-xml encoding=text/html><style><![CDATA[</style>",
                            "<svg><foreignObject><span></foreignObject><style><![CDATA[</style>",
                            "<select><select><noscript></noscript>",
                            "<foo><svg></baz><![CDATA["};
  std::printf("read_html of 100,000 nested divs behind a prefix, against the same page without it\n");
  for (const char* prefix : prefixes) paired_prefix_ratio(prefix, deep, 7);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  deep_page_ratios();
  return 0;
}

#!/bin/sh
# Runs every benchmark, one after the other. Each prints its figures beside the reference
# measured in the same run. Needs the bench packages: scripts/install-deps.sh bench
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-bench"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRAMBLECOVE_BENCH=ON -DBRAMBLECOVE_TESTS=OFF >/dev/null
ninja -C "$build"
echo "== HTML reader";   "$build/extract_html_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
echo "== PDF text and thumbnails"; "$build/extract_pdf_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
echo "== Store";         sh "$here/bench/run_store.sh"
echo "== HTTP server";   sh "$here/bench/run_http.sh"
echo "== Browser";       sh "$here/bench/run_browser.sh"
echo "== Web capture";   sh "$here/bench/run_capture.sh"
echo "== Stress and memory"; sh "$here/bench/run_stress.sh"
echo "== Browser capture of a page past the page cap"; BENCH_BUILD="$build" sh "$here/bench/run_page_cap.sh"
echo "== Index at 1,000, 10,000 and 100,000 items (SIZES and RUNS pick fewer)"; sh "$here/bench/run_scale.sh"

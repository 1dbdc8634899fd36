#!/usr/bin/env bash
# Offline search figures in Chromium against the test host over a large
# cached folder, on mail servers started for the run (stopped again when
# this script exits).
#   frontend/bench/search-bench.sh                  7 runs, 100,000 messages
#   BENCH_RUNS=3 BENCH_SEARCH_MESSAGES=20000 frontend/bench/search-bench.sh
#   BENCH_PIN=0,1 frontend/bench/search-bench.sh    the browser, the host and a
#                                                   CPU-bound job on cores 0 and 1
#   BENCH_BUILD_DIR=DIR                             the release tree (build/release)
#   BENCH_SKIP_BUILD=1                              use the test host and the page as built
#   BENCH_FRONTEND_DIST=DIR                         the page's build (frontend/dist)
set -euo pipefail
cd "$(dirname "$0")/../.."
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
build="${BENCH_BUILD_DIR:-$PWD/build/release}"
if [ -z "${BENCH_SKIP_BUILD:-}" ]; then
  cmake --preset release -B "$build" >/dev/null
  cmake --build "$build" -j "${BENCH_JOBS:-$(nproc)}" --target orvesta-testhost
  (cd frontend && npm run --silent build)
fi

fixtures="$build/bench-fixtures"
mkdir -p "$fixtures"
export ORVESTA_FIXTURE_WATCH_PID=$$
busy=""
cleanup() {
  if [ -n "$busy" ]; then kill "$busy" 2>/dev/null || true; fi
  tests/fixtures/fixturectl --dir "$fixtures" stop all >/dev/null 2>&1 || true
}
trap cleanup EXIT
tests/fixtures/fixturectl --dir "$fixtures" start ca
tests/fixtures/fixturectl --dir "$fixtures" start dovecot
tests/fixtures/fixturectl --dir "$fixtures" start smtp
export ORVESTA_FIXTURES="$fixtures" SSL_CERT_FILE="$fixtures/ca.pem"
export ORVESTA_TESTHOST="$build/tools/testhost/orvesta-testhost" ORVESTA_FRONTEND_DIST="${BENCH_FRONTEND_DIST:-$PWD/frontend/dist}"
pin=()
if [ -n "${BENCH_PIN:-}" ]; then
  # The job beside the benchmark keeps one of the two cores busy.
  taskset -c "$BENCH_PIN" sh -c 'while :; do :; done' &
  busy=$!
  export BENCH_PINNED="cores $BENCH_PIN with a CPU-bound job beside"
  pin=(taskset -c "$BENCH_PIN")
fi
cd frontend && timeout -k 30 "${BENCH_SEARCH_TIMEOUT_S:-1800}" "${pin[@]}" npx vitest run --config vitest.bench.config.ts bench/search.bench.test.ts

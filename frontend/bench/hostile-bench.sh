#!/usr/bin/env bash
# Hostile messages in Chromium against the release test host, on mail servers started
# for the run (stopped again when this script exits); see bench/hostile.bench.test.ts.
#   frontend/bench/hostile-bench.sh                         all six messages
#   BENCH_HOSTILE_ONLY=nested,cells frontend/bench/hostile-bench.sh  (also BENCH_HOSTILE_LIMIT_S, 90)
#   frontend/bench/hostile-bench.sh --window                the same in the real window (src/app/hostile_window_bench.cc)
set -euo pipefail
cd "$(dirname "$0")/../.."
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null
window=0
[ "${1:-}" = --window ] && window=1
if [ $window = 1 ]; then
  cmake --build --preset release -j "$(nproc)" --target orvesta_hostile_window_bench
else
  cmake --build --preset release -j "$(nproc)" --target orvesta-testhost
fi
(cd frontend && npm run --silent build)

fixtures="$PWD/build/release/bench-fixtures"
mkdir -p "$fixtures"
export ORVESTA_FIXTURE_WATCH_PID=$$
trap 'tests/fixtures/fixturectl --dir "$fixtures" stop all >/dev/null 2>&1 || true' EXIT
tests/fixtures/fixturectl --dir "$fixtures" start ca
tests/fixtures/fixturectl --dir "$fixtures" start dovecot
tests/fixtures/fixturectl --dir "$fixtures" start smtp
export ORVESTA_FIXTURES="$fixtures" SSL_CERT_FILE="$fixtures/ca.pem"
export ORVESTA_TESTHOST="$PWD/build/release/tools/testhost/orvesta-testhost" ORVESTA_FRONTEND_DIST="$PWD/frontend/dist"
if [ $window = 1 ]; then
  timeout -k 30 "${BENCH_HOSTILE_TIMEOUT_S:-3600}" src/shell/testing/in-session build/release/src/app/orvesta_hostile_window_bench 2>/dev/null | grep '^window:'
  exit
fi
cd frontend && timeout -k 30 "${BENCH_HOSTILE_TIMEOUT_S:-3600}" npx vitest run --config vitest.bench.config.ts bench/hostile.bench.test.ts

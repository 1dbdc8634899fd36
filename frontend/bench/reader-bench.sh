#!/usr/bin/env bash
# Reader figures in Chromium against the test host, on mail servers started
# for the run (stopped again when this script exits).
#   frontend/bench/reader-bench.sh          5 runs per figure
#   BENCH_RUNS=20 frontend/bench/reader-bench.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target orvesta-testhost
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
cd frontend && timeout -k 30 "${BENCH_READER_TIMEOUT_S:-1800}" npx vitest run --config vitest.bench.config.ts bench/reader.bench.test.ts

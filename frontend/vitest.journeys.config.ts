/// <reference types="vitest/config" />
import { defineConfig } from "vite";

// Browser journeys: real Chromium through playwright-core against the test
// host (real engine, mail-server fixtures). Each file runs its own host and
// browser; two files at a time.
//
// The limits guard against hangs only. Two files at a time on a machine with
// a load average of 30 to 57, a test took up to a minute and a half (the
// delivery of a new message in compose.test.ts; the account deletion, a
// minute, has a longer limit of its own) and a file's set-up under a minute;
// the limits are three and four times that. A poll waits up to 10 s for what
// it asks: a click's effect takes milliseconds on a quiet machine, but the
// former 1 s failed there under load.
export default defineConfig({
  test: {
    include: ["journeys/**/*.test.ts"],
    environment: "node",
    testTimeout: 300_000,
    hookTimeout: 240_000,
    expect: { poll: { timeout: 10_000 } },
    maxWorkers: 2,
    fileParallelism: true,
  },
});

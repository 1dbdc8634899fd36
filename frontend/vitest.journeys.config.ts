/// <reference types="vitest/config" />
import { defineConfig } from "vite";

// Browser journeys: real Chromium through playwright-core against the test
// host (real engine, mail-server fixtures). Each file runs its own host and
// browser; two files at a time.
export default defineConfig({
  test: {
    include: ["journeys/**/*.test.ts"],
    environment: "node",
    testTimeout: 60_000,
    hookTimeout: 60_000,
    maxWorkers: 2,
    fileParallelism: true,
  },
});

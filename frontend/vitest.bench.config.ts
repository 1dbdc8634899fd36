/// <reference types="vitest/config" />
import { defineConfig } from "vite";

// Benchmarks print figures; they never fail on a slow machine. Not run by scripts/test.
export default defineConfig({
  test: {
    include: ["bench/**/*.bench.test.ts", "bench/**/*.bench.test.tsx"],
    environment: "node",
    testTimeout: 600_000,
    env: { TZ: "UTC" },
  },
});

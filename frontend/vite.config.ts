/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  base: "/",
  // The About panel shows when this interface was built.
  define: { __ORVESTA_BUILD_TIME__: JSON.stringify(new Date().toISOString()) },
  build: {
    outDir: "dist",
    assetsDir: "assets",
    emptyOutDir: true,
    // Everything is served from the program's own origin; nothing inline.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    // One sheet, linked by the page: the static layout and the first screen
    // are drawn with the interface's styles before its code has loaded.
    cssCodeSplit: false,
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
    // Dates are formatted in a fixed zone so the tables mean the same on every machine.
    env: { TZ: "Europe/Berlin" },
  },
});

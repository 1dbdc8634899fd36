/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";

// The interface's one sheet written into index.html, so that the first paint
// waits for no request of its own.
const inlineSheet: Plugin = {
  name: "orvesta-inline-sheet",
  apply: "build",
  enforce: "post",
  generateBundle(_options, bundle) {
    const page = bundle["index.html"];
    const sheets = Object.values(bundle).filter((a) => a.type === "asset" && a.fileName.endsWith(".css"));
    if (!page || page.type !== "asset" || sheets.length !== 1) return;
    const sheet = sheets[0] as { fileName: string; source: string | Uint8Array };
    const text = typeof sheet.source === "string" ? sheet.source : new TextDecoder().decode(sheet.source);
    const link = new RegExp(`<link rel="stylesheet"[^>]*href="/${sheet.fileName}"[^>]*>`);
    const html = String(page.source);
    if (!link.test(html) || text.includes("</style")) return;
    page.source = html.replace(link, () => `<style>${text}</style>`);
    delete bundle[sheet.fileName];
  },
};

export default defineConfig({
  plugins: [react(), inlineSheet],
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

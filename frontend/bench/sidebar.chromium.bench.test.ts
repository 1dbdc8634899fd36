// The sidebar's figures in Chromium: a production build of bench/browser/
// sidebar.html served from a scratch directory. Printed, never asserted.
import { createReadStream, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import { build } from "vite";
import { it } from "vitest";
import { openBrowser } from "../journeys/harness";

const TYPES: Record<string, string> = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

it("sidebar in Chromium: 2,000 folders, one count change, 1,000 all-folder results", async () => {
  const root = resolve(__dirname, "..");
  const outDir = mkdtempSync(join(tmpdir(), "orvesta-sidebar-bench-"));
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname));
    const file = join(outDir, path === "/" ? "bench/browser/sidebar.html" : path);
    if (!file.startsWith(outDir)) {
      res.writeHead(403).end();
      return;
    }
    res.setHeader("Content-Type", TYPES[extname(file)] ?? "application/octet-stream");
    createReadStream(file)
      .on("error", () => res.writeHead(404).end())
      .pipe(res);
  });
  try {
    // Inside Vitest NODE_ENV says "test", which would build React's development code.
    const nodeEnv = process.env.NODE_ENV;
    process.env.NODE_ENV = "production";
    await build({
      root,
      configFile: resolve(root, "vite.config.ts"),
      logLevel: "warn",
      mode: "production",
      build: { outDir, emptyOutDir: true, rollupOptions: { input: resolve(root, "bench/browser/sidebar.html") } },
    }).finally(() => {
      process.env.NODE_ENV = nodeEnv;
    });
    await new Promise<void>((r) => server.listen(0, "127.0.0.1", () => r()));
    const port = (server.address() as { port: number }).port;
    const session = await openBrowser({ viewport: { width: 1280, height: 900 } });
    try {
      await session.page.goto(`http://127.0.0.1:${port}/`);
      await session.page.waitForFunction(() => (window as unknown as { __done?: boolean }).__done === true, null, { timeout: 300_000 });
      const { figures, error } = await session.page.evaluate(() => {
        const w = window as unknown as { __figures: string[]; __error?: string };
        return { figures: w.__figures, error: w.__error };
      });
      for (const line of figures) console.log(line + " (Chromium)");
      if (error) console.log("the benchmark page failed: " + error);
      for (const e of session.pageErrors) console.log("page error: " + e.message);
    } finally {
      await session.close();
    }
  } finally {
    server.close();
    rmSync(outDir, { recursive: true, force: true });
  }
});

// The stylesheets' rules of scoping, read from the files themselves: every
// rule of a feature's sheet is anchored on a class of that feature (its
// prefix, or one of its established names), so it can reach only the
// feature's own elements; no class is owned by two sheets; shared pieces live
// in the common sheet only; colours are tokens, each written once with its
// light and dark value; hover styles sit under (hover: hover).
import { readFileSync, readdirSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";

const SRC = join(__dirname);

// Per sheet: the prefix of its classes and the established names (used by
// other code, tests and the window shell) it owns besides.
const OWNERS: Record<string, { prefix: string; names?: RegExp }> = {
  "layout/shell.css": { prefix: "shell-", names: /^(app-shell|drag-strip|pane(-.*)?|splitter|statusbar|status-.*|toasts?|toast-.*|theme-toggle|resizing)$/ },
  "features/accounts/accounts.css": { prefix: "acct-", names: /^(accounts-.*|account-(item.*|form|actions|colour)|test-.*|about-.*|delete-.*|servers-summary)$/ },
  "features/actions/actions.css": { prefix: "actions-", names: /^move-(host|picker|filter|targets?)$/ },
  "features/compose/compose.css": { prefix: "compose-", names: /^(chips?|chip-.*|attachments-total|tray-item|tray-open)$/ },
  "features/folders/folders.css": { prefix: "folder-", names: /^(folders-.*|move-bar|move-name|menu-.*|bottom-sheet|sheet-.*)$/ },
  "features/list/list.css": { prefix: "list-", names: /^(message-list|msg-.*|row-.*|section-.*|selection-.*|pull-indicator|swipe-tray|tray-btn)$/ },
  "features/phone/phone.css": { prefix: "phone-", names: /^(mobile-shell|mobile-icon-btn)$/ },
  "features/reader/reader.css": { prefix: "reader-", names: /^(attachment-.*|attachments-title|html-body|remote-bar|source-.*)$/ },
  "features/search/search.css": { prefix: "search-" },
  "features/sidebar/sidebar.css": { prefix: "sidebar-", names: /^(account-(row|names?|email|state|state-btn|table|title|page|head|section|menu)|alerts-switch|new-message|pending-chip)$/ },
};
const COMMON = "styles.css";

function sheets(): string[] {
  const out: string[] = [];
  const walk = (dir: string) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      const p = join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.name.endsWith(".css")) out.push(relative(SRC, p));
    }
  };
  walk(SRC);
  return out.sort();
}

interface Rule {
  selectors: string[];
  body: string;
  media: string[];
}

// Style rules with the at-rules around them; keyframes are skipped.
function rules(css: string): Rule[] {
  const text = css.replace(/\/\*[\s\S]*?\*\//g, "");
  const out: Rule[] = [];
  const stack: string[] = [];
  let i = 0;
  let start = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === "{") {
      const head = text.slice(start, i).trim();
      if (head.startsWith("@keyframes")) {
        let depth = 1;
        i++;
        while (depth > 0 && i < text.length) {
          if (text[i] === "{") depth++;
          else if (text[i] === "}") depth--;
          i++;
        }
        start = i;
        continue;
      }
      if (head.startsWith("@")) {
        stack.push(head);
        i++;
        start = i;
        continue;
      }
      const end = text.indexOf("}", i);
      out.push({ selectors: head.split(",").map((s) => s.trim()), body: text.slice(i + 1, end), media: [...stack] });
      i = end + 1;
      start = i;
      continue;
    }
    if (c === "}") {
      stack.pop();
      start = i + 1;
    }
    i++;
  }
  return out;
}

// The compounds of a selector, without pseudo-classes' arguments.
function compounds(selector: string): string[] {
  return selector
    .replace(/\((?:[^()]|\([^()]*\))*\)/g, "")
    .replace(/\[[^\]]*\]/g, "")
    .split(/\s*[\s>+~]\s*/)
    .filter(Boolean);
}
const classesOf = (compound: string) => [...compound.matchAll(/\.([a-zA-Z][\w-]*)/g)].map((m) => m[1]);

function owns(sheet: string, cls: string): boolean {
  const o = OWNERS[sheet];
  return !!o && (cls === o.prefix.slice(0, -1) || cls.startsWith(o.prefix) || !!o.names?.test(cls));
}

describe("stylesheets", () => {
  const all = sheets();
  const parsed = new Map(all.map((s) => [s, rules(readFileSync(join(SRC, s), "utf8"))]));

  it("has an owner entry for every sheet", () => {
    expect(all.filter((s) => s !== COMMON && !OWNERS[s])).toEqual([]);
  });

  it("anchors every rule of a feature's sheet on the feature's own classes", () => {
    const bad: string[] = [];
    for (const [sheet, rs] of parsed) {
      if (sheet === COMMON) continue;
      for (const r of rs)
        for (const sel of r.selectors) {
          const parts = compounds(sel);
          // The element the rule styles carries one of the feature's classes,
          // or, carrying no class, sits in an element that does.
          const subject = classesOf(parts[parts.length - 1]);
          const host = parts.length > 1 ? classesOf(parts[parts.length - 2]) : [];
          const ok = subject.length ? subject.some((c) => owns(sheet, c)) : host.some((c) => owns(sheet, c));
          if (!ok) bad.push(`${sheet}: ${sel}`);
        }
    }
    expect(bad).toEqual([]);
  });

  it("gives every owned class one sheet, and leaves the common sheet's classes to it", () => {
    const common = new Set(parsed.get(COMMON)!.flatMap((r) => r.selectors.flatMap((s) => compounds(s).flatMap(classesOf))));
    const bad: string[] = [];
    for (const [sheet, rs] of parsed) {
      if (sheet === COMMON) continue;
      for (const c of new Set(rs.flatMap((r) => r.selectors.flatMap((s) => compounds(s).flatMap(classesOf)))))
        if (owns(sheet, c) && common.has(c)) bad.push(`${c}: ${sheet} and ${COMMON}`);
    }
    const sheetsOwning = (c: string) => Object.keys(OWNERS).filter((s) => owns(s, c));
    for (const rs of parsed.values())
      for (const c of new Set(rs.flatMap((r) => r.selectors.flatMap((s) => compounds(s).flatMap(classesOf)))))
        if (sheetsOwning(c).length > 1) bad.push(`${c}: ${sheetsOwning(c).join(", ")}`);
    expect([...new Set(bad)]).toEqual([]);
  });

  it("takes colours from the tokens, written once on the root of the common sheet", () => {
    const colour = /#[0-9a-fA-F]{3,8}\b|\b(rgba?|hsla?)\(|(?<![\w-])(white|black)(?![\w-])/;
    const bad: string[] = [];
    for (const [sheet, rs] of parsed)
      for (const r of rs) {
        const tokens = sheet === COMMON && r.selectors.length === 1 && r.selectors[0] === ":root";
        if (!tokens && colour.test(r.body)) bad.push(`${sheet}: ${r.selectors.join(", ")}`);
        // (The window shell's own properties, --orvesta-*, are not tokens.)
        if (!tokens && /(^|;)\s*--(?!orvesta-)[\w-]+\s*:/.test(r.body)) bad.push(`${sheet}: ${r.selectors.join(", ")} sets a token`);
      }
    expect(bad).toEqual([]);
    const roots = parsed.get(COMMON)!.filter((r) => r.selectors.some((s) => s.startsWith(":root")) && /--[\w-]+\s*:/.test(r.body));
    expect(roots.length).toBe(1);
    // Each colour token is written once, with both themes' values.
    const body = roots[0].body;
    const names = [...body.matchAll(/(--[\w-]+)\s*:/g)].map((m) => m[1]);
    expect(names.filter((n, i) => names.indexOf(n) !== i)).toEqual([]);
  });

  it("keeps hover styles to devices that can hover", () => {
    const bad: string[] = [];
    for (const [sheet, rs] of parsed)
      for (const r of rs)
        if (r.selectors.some((s) => s.includes(":hover")) && !r.media.some((m) => /\(hover:\s*hover\)/.test(m))) bad.push(`${sheet}: ${r.selectors.join(", ")}`);
    expect(bad).toEqual([]);
  });
});

// Contrast of text on the backgrounds it is drawn on, from the token values
// (light and dark; `var()` and `light-dark()` resolved).
function tokenValues(): Map<string, [string, string]> {
  const css = readFileSync(join(SRC, COMMON), "utf8").replace(/\/\*[\s\S]*?\*\//g, "");
  const raw = new Map<string, string>();
  for (const m of css.matchAll(/(--[\w-]+)\s*:\s*([^;]+);/g)) raw.set(m[1], m[2].trim());
  const resolve = (v: string, theme: 0 | 1): string => {
    const ld = /^light-dark\((.*)\)$/.exec(v);
    if (ld) {
      let depth = 0;
      let cut = -1;
      for (let i = 0; i < ld[1].length && cut < 0; i++) {
        const c = ld[1][i];
        if (c === "(") depth++;
        else if (c === ")") depth--;
        else if (c === "," && depth === 0) cut = i;
      }
      return resolve((theme ? ld[1].slice(cut + 1) : ld[1].slice(0, cut)).trim(), theme);
    }
    const ref = /^var\((--[\w-]+)\)$/.exec(v);
    if (ref) return resolve(raw.get(ref[1]) ?? "", theme);
    return v;
  };
  const out = new Map<string, [string, string]>();
  for (const name of raw.keys()) out.set(name, [resolve(raw.get(name)!, 0), resolve(raw.get(name)!, 1)]);
  return out;
}

function luminance(hex: string): number {
  let h = hex.slice(1);
  if (h.length === 3) h = [...h].map((c) => c + c).join("");
  const [r, g, b] = [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16) / 255).map((c) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}
const contrast = (a: string, b: string) => {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
};

describe("token contrast", () => {
  const t = tokenValues();
  const v = (name: string, theme: 0 | 1) => {
    const x = t.get(name);
    if (!x || !/^#[0-9a-fA-F]{3,6}$/.test(x[theme])) throw new Error("no colour token " + name);
    return x[theme];
  };
  const BACKGROUNDS = ["--bg", "--bg-sidebar", "--bg-elevated", "--bg-selected", "--bg-selected-inactive"];
  it.each([
    ["--text-muted"],
    ["--success"],
    ["--warning"],
    ["--danger"],
  ])("%s is readable on every surface in both themes", (fg) => {
    for (const theme of [0, 1] as const)
      for (const bg of BACKGROUNDS) expect(contrast(v(fg, theme), v(bg, theme)), `${fg} on ${bg} (${theme ? "dark" : "light"})`).toBeGreaterThanOrEqual(4.5);
  });
  it("draws the accent (links, the brand) readably on the page's surfaces", () => {
    for (const theme of [0, 1] as const)
      for (const bg of ["--bg", "--bg-sidebar", "--bg-elevated"]) expect(contrast(v("--accent", theme), v(bg, theme)), `--accent on ${bg}`).toBeGreaterThanOrEqual(4.5);
    expect(contrast(v("--brand-green", 0), v("--bg-sidebar", 0))).toBeGreaterThanOrEqual(4.5);
    expect(contrast(v("--brand-green-soft", 1), v("--bg-sidebar", 1))).toBeGreaterThanOrEqual(4.5);
  });
  it.each([0, 1, 2, 3, 4, 5, 6, 7])("white initials are readable on hue %i", (n) => {
    expect(contrast(v("--on-colour", 0), v("--hue-" + n, 0))).toBeGreaterThanOrEqual(4.5);
  });
});

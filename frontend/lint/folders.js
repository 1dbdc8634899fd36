// The folder check: no import cycle between the folders of src/. A folder is
// one of src/'s own (app/, page/, store/, …) or one feature (features/list/,
// features/common/, …); a file at src/'s top is a folder of its own. Every
// relative import counts, types and stylesheets included. Tests and testing/
// are left out: they put the page together as app/ does and import from any
// folder. Run as `node lint/folders.js [SRC]`: it prints each group of
// folders in a circle, the shortest circle in it and the imports that make
// that circle, and exits 1 when there is one.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";

const CODE = /\.(ts|tsx|js|mjs)$/;
const TEST = /\.test\.(ts|tsx|js|mjs)$/;

function sourceFiles(dir, out = []) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) sourceFiles(p, out);
    else if (CODE.test(e.name) && !TEST.test(e.name)) out.push(p);
  }
  return out;
}

// The folder a file of src/ belongs to, or null for one the check leaves out.
export function folderOf(src, file) {
  const parts = path.relative(src, file).split(path.sep);
  if (parts[0] === ".." || parts[0] === "testing") return null;
  if (parts.length === 1) return parts[0];
  if (parts[0] === "features" && parts.length > 2) return "features/" + parts[1];
  return parts[0];
}

// The imports between folders: a map from "a -> b" to the imports behind it.
export function folderImports(src) {
  const edges = new Map();
  for (const file of sourceFiles(src)) {
    const from = folderOf(src, file);
    if (!from) continue;
    const { importedFiles } = ts.preProcessFile(fs.readFileSync(file, "utf8"), true, true);
    for (const { fileName } of importedFiles) {
      if (!fileName.startsWith(".")) continue;
      const to = folderOf(src, path.resolve(path.dirname(file), fileName));
      if (!to || to === from) continue;
      const key = from + " -> " + to;
      if (!edges.has(key)) edges.set(key, []);
      edges.get(key).push(path.relative(src, file) + " imports " + fileName);
    }
  }
  return edges;
}

// The groups of folders that import each other in a circle (strongly
// connected components of more than one folder), each sorted by name.
export function folderCycles(edges) {
  const next = new Map();
  for (const key of edges.keys()) {
    const [a, b] = key.split(" -> ");
    if (!next.has(a)) next.set(a, []);
    if (!next.has(b)) next.set(b, []);
    next.get(a).push(b);
  }
  // Tarjan's algorithm, iterative so that the depth is not the stack's.
  const index = new Map();
  const low = new Map();
  const stack = [];
  const onStack = new Set();
  const cycles = [];
  let counter = 0;
  for (const root of [...next.keys()].sort()) {
    if (index.has(root)) continue;
    const work = [[root, 0]];
    index.set(root, counter);
    low.set(root, counter++);
    stack.push(root);
    onStack.add(root);
    while (work.length > 0) {
      const top = work[work.length - 1];
      const [v, i] = top;
      const outs = next.get(v);
      if (i < outs.length) {
        top[1]++;
        const w = outs[i];
        if (!index.has(w)) {
          index.set(w, counter);
          low.set(w, counter++);
          stack.push(w);
          onStack.add(w);
          work.push([w, 0]);
        } else if (onStack.has(w)) {
          low.set(v, Math.min(low.get(v), index.get(w)));
        }
        continue;
      }
      work.pop();
      if (work.length > 0) {
        const parent = work[work.length - 1][0];
        low.set(parent, Math.min(low.get(parent), low.get(v)));
      }
      if (low.get(v) === index.get(v)) {
        const group = [];
        let w;
        do {
          w = stack.pop();
          onStack.delete(w);
          group.push(w);
        } while (w !== v);
        if (group.length > 1) cycles.push(group.sort());
      }
    }
  }
  return cycles;
}

// The shortest circle through the folders of `group`, as the list of its
// folders from the first back to it.
function shortestCircle(edges, group) {
  const inside = new Set(group);
  const next = new Map(group.map((g) => [g, []]));
  for (const key of edges.keys()) {
    const [a, b] = key.split(" -> ");
    if (inside.has(a) && inside.has(b)) next.get(a).push(b);
  }
  let best = null;
  for (const start of group) {
    const from = new Map([[start, null]]);
    const queue = [start];
    let end = null;
    while (queue.length > 0 && end === null) {
      const v = queue.shift();
      for (const w of [...next.get(v)].sort()) {
        if (w === start) {
          end = v;
          break;
        }
        if (!from.has(w)) {
          from.set(w, v);
          queue.push(w);
        }
      }
    }
    if (end === null) continue;
    const path = [];
    for (let v = end; v !== null; v = from.get(v)) path.unshift(v);
    path.push(start);
    if (!best || path.length < best.length) best = path;
  }
  return best;
}

// The report for src/: for each group of folders in a circle, the group,
// its shortest circle and the imports that make that circle; empty when
// there is none.
export function checkFolders(src) {
  const edges = folderImports(src);
  const lines = [];
  for (const group of folderCycles(edges)) {
    lines.push("These folders import each other in a circle: " + group.join(", "));
    const circle = shortestCircle(edges, group);
    lines.push("  for one: " + circle.join(" -> "));
    for (let i = 0; i + 1 < circle.length; i++) {
      const key = circle[i] + " -> " + circle[i + 1];
      for (const imp of edges.get(key)) lines.push("    " + key + ": " + imp);
    }
  }
  return lines;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const src = path.resolve(process.argv[2] ?? "src");
  const lines = checkFolders(src);
  if (lines.length > 0) {
    console.error(lines.join("\n"));
    process.exit(1);
  }
}

// The layer rules and the folder check refuse what they are there to refuse:
// each bad import below fails the lint, each allowed one passes, and a circle
// between two features is found with the imports that make it.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { ESLint } from "eslint";
import { checkFolders } from "./folders.js";

const frontend = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const eslint = new ESLint({ cwd: frontend });

async function refusals(file, source) {
  const [result] = await eslint.lintText(source + "\n", { filePath: path.join(frontend, file) });
  return result.messages.filter((m) => m.ruleId === "no-restricted-imports").length;
}

describe("layer rules", () => {
  const cases = [
    // file, import, refused
    ["src/features/list/Bad.tsx", 'import { createAppDeps } from "../../app/deps";', true],
    ["src/features/search/bad.ts", 'import type { CancellablePromise } from "../../bridge/runtime";', true],
    ["src/features/list/sub/bad.ts", 'export { App } from "../../../app/App";', true],
    ["src/layout/Bad.tsx", 'import { useNow } from "../features/sidebar/useNow";', true],
    ["src/layout/Bad.tsx", 'import { useApp } from "../app/context";', true],
    ["src/store/bad.ts", 'import type { UiError } from "../api/errors";', true],
    ["src/store/bad.ts", 'import { accountTree } from "../features/folders/treeCache";', true],
    ["src/page/bad.ts", 'import type { MailActions } from "../features/actions/mailActions";', true],
    ["src/api/bad.ts", 'import type { AppState } from "../store/state";', true],
    ["src/lib/bad.ts", 'import { mailApi } from "../api/facades";', true],
    ["src/features/list/Good.tsx", 'import { useApp } from "../../page/context";', false],
    ["src/features/list/good.ts", 'import { mailApi } from "../../api/facades";', false],
    ["src/features/list/good.ts", 'import { folderDisplayName } from "../folders/tree";', false],
    ["src/layout/good.ts", 'import { useNow } from "../lib/useNow";', false],
    ["src/features/list/good.test.ts", 'import { createAppDeps } from "../../app/deps";', false],
    ["src/app/good.ts", 'import { MessageList } from "../features/list/MessageList";', false],
  ];
  for (const [file, source, refused] of cases) {
    it(`${file}: ${source} is ${refused ? "refused" : "allowed"}`, async () => {
      assert.equal((await refusals(file, source)) > 0, refused);
    });
  }
});

describe("folder check", () => {
  function tree(files) {
    const src = fs.mkdtempSync(path.join(os.tmpdir(), "folders-"));
    for (const [name, text] of Object.entries(files)) {
      fs.mkdirSync(path.dirname(path.join(src, name)), { recursive: true });
      fs.writeFileSync(path.join(src, name), text);
    }
    return src;
  }

  it("finds two features that import each other, with the imports", () => {
    const src = tree({
      "features/list/row.ts": 'import { tray } from "../phone/tray";\nexport const row = tray;\n',
      "features/phone/tray.ts": 'import type { Row } from "../list/types";\nexport const tray = 1;\n',
      "features/list/types.ts": "export type Row = number;\n",
      "features/list/row.test.ts": 'import "../../app/main";\n',
      "app/main.ts": 'import { row } from "../features/list/row";\nexport default row;\n',
    });
    assert.deepEqual(checkFolders(src), [
      "These folders import each other in a circle: features/list, features/phone",
      "  for one: features/list -> features/phone -> features/list",
      "    features/list -> features/phone: features/list/row.ts imports ../phone/tray",
      "    features/phone -> features/list: features/phone/tray.ts imports ../list/types",
    ]);
  });

  it("names the shortest circle of a larger group", () => {
    const src = tree({
      "app/main.ts": 'import "../features/list/row";\n',
      "features/list/row.ts": 'import "../common/a";\nimport "../../app/main";\n',
      "features/common/a.ts": 'import "../phone/b";\n',
      "features/phone/b.ts": 'import "../list/row";\n',
    });
    assert.deepEqual(checkFolders(src), [
      "These folders import each other in a circle: app, features/common, features/list, features/phone",
      "  for one: app -> features/list -> app",
      "    app -> features/list: app/main.ts imports ../features/list/row",
      "    features/list -> app: features/list/row.ts imports ../../app/main",
    ]);
  });

  it("passes folders that import one way", () => {
    const src = tree({
      "features/list/row.ts": 'import { tray } from "../common/tray";\nexport const row = tray;\n',
      "features/common/tray.ts": 'import { useApp } from "../../page/context";\nexport const tray = useApp;\n',
      "page/context.ts": "export const useApp = 1;\n",
      "features/common/tray.test.ts": 'import "../list/row";\n',
      "testing/dom.ts": 'import "../features/list/row";\n',
    });
    assert.deepEqual(checkFolders(src), []);
  });

  it("passes this interface's own src/", () => {
    assert.deepEqual(checkFolders(path.join(frontend, "src")), []);
  });
});

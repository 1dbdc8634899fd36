import { describe, expect, it, vi } from "vitest";
import { newComposeRequest } from "../../api/facades";
import type { ComposeRequest, MessageRef } from "../../generated/models";
import { createAppStore } from "../../store/appStore";
import { account, deferred, folder, summary } from "../../testing/fixtures";
import { draftOpener, isDraft, sheetOfDraft } from "./openDraft";

function setup() {
  const store = createAppStore(null);
  store.setAccounts([account("a1")]);
  store.setFolders("a1", [folder("a1", 1, "inbox"), folder("a1", 2, "drafts")]);
  store.patchEntities([
    summary("a1", 2, 7, { subject: "in Drafts" }),
    summary("a1", 1, 8, { subject: "flagged \\Draft", draft: true }),
    summary("a1", 1, 9, { subject: "plain mail" }),
  ]);
  const prepared = (ref: MessageRef): ComposeRequest => ({
    ...newComposeRequest(account("a1")),
    mode: "draft",
    draftRef: ref,
    subject: "draft " + ref.uid,
  });
  const api = { prepare: vi.fn(async (_mode: string, ref: MessageRef) => prepared(ref)) };
  return { store, api, open: draftOpener(store, api as never) };
}

describe("continuing a draft", () => {
  it.each([
    ["a1/2/7", true],
    ["a1/1/8", true],
    ["a1/1/9", false],
    ["a1/2/99", false], // gone
  ])("%s is a draft: %s", (key, want) => {
    const { store } = setup();
    expect(isDraft(store.getState(), key)).toBe(want);
  });

  it('prepares it in mode "draft" and opens a sheet naming the draft; a second open brings that sheet forward', async () => {
    const { store, api, open } = setup();
    expect(await open("a1/2/7")).toBe(true);
    expect(api.prepare.mock.calls).toEqual([["draft", { accountId: "a1", folderId: 2, uid: 7 }]]);
    const s = store.getState();
    const first = s.compose.active!;
    expect(s.compose.sheets[first].request).toMatchObject({ mode: "draft", draftRef: { accountId: "a1", folderId: 2, uid: 7 } });

    await open("a1/1/8");
    expect(store.getState().compose.sheets[first].minimized).toBe(true);
    await open("a1/2/7");
    expect(api.prepare).toHaveBeenCalledTimes(2);
    expect(Object.keys(store.getState().compose.sheets)).toHaveLength(2);
    expect(store.getState().compose.active).toBe(first);
    expect(sheetOfDraft(store.getState(), "a1/2/7")).toBe(first);
  });

  it("the copy an open sheet saved (prepared under that sheet's request id) brings that sheet forward, which then names it", async () => {
    const { store, api, open } = setup();
    const mine = store.openSheet({ ...newComposeRequest(account("a1")), requestId: "r-mine", subject: "typed here", text: "unsaved words" });
    store.openSheet(newComposeRequest(account("a1")));
    api.prepare.mockImplementationOnce(async (_m: string, ref: MessageRef) => ({ ...newComposeRequest(account("a1")), requestId: "r-mine", mode: "draft", draftRef: ref }));
    expect(await open("a1/2/7")).toBe(true);
    const s = store.getState();
    expect(Object.keys(s.compose.sheets)).toHaveLength(2);
    expect(s.compose.active).toBe(mine);
    // What the sheet holds stays; it now names the copy as its draft.
    expect(s.compose.sheets[mine].request).toMatchObject({ text: "unsaved words", draftRef: { accountId: "a1", folderId: 2, uid: 7 } });
    expect(sheetOfDraft(s, "a1/2/7")).toBe(mine);
  });

  it("two presses while the draft is prepared open one sheet; other mail opens none", async () => {
    const { store, api, open } = setup();
    const d = deferred<ComposeRequest>();
    api.prepare.mockReturnValueOnce(d.promise);
    const a = open("a1/2/7");
    const b = open("a1/2/7");
    d.resolve({ ...newComposeRequest(account("a1")), mode: "draft", draftRef: { accountId: "a1", folderId: 2, uid: 7 } });
    await Promise.all([a, b]);
    expect(api.prepare).toHaveBeenCalledTimes(1);
    expect(Object.keys(store.getState().compose.sheets)).toHaveLength(1);
    expect(await open("a1/1/9")).toBe(false);
    expect(api.prepare).toHaveBeenCalledTimes(1);
  });

  it("a failed Prepare is a toast and opens nothing", async () => {
    const { store, api, open } = setup();
    api.prepare.mockRejectedValueOnce({ code: "notFound", message: "message not found", retryable: false });
    expect(await open("a1/2/7")).toBe(false);
    expect(store.getState().compose.sheets).toEqual({});
    expect(store.getState().toasts).toMatchObject([{ kind: "error", text: "Couldn't open the draft: message not found", sticky: true }]);
  });
});

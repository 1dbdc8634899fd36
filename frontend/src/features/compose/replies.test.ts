import { describe, expect, it, vi } from "vitest";
import { newComposeRequest } from "../../api/facades";
import { uiError } from "../../api/errors";
import type { MessageRef } from "../../generated/models";
import { createAppStore } from "../../store/appStore";
import { account, summary } from "../../testing/fixtures";
import { replyOpener, type ReplyMode } from "./replies";

function setup(prepare: (mode: string, ref: MessageRef) => Promise<unknown>) {
  const store = createAppStore(null);
  store.setAccounts([account("a1")]);
  store.patchEntities([summary("a1", 3, 9, { subject: "question" })]);
  const api = { prepare: vi.fn(prepare) };
  return { store, api, open: replyOpener(store, api as never) };
}

describe("answering and passing on a message", () => {
  it.each(["reply", "replyAll", "forward"] as ReplyMode[])("%s: prepared by the compose service and opened in a sheet", async (mode) => {
    const { store, api, open } = setup(async (m) => ({ ...newComposeRequest(account("a1")), mode: m, subject: "Re: question" }));
    expect(await open(mode, "a1/3/9")).toBe(true);
    expect(api.prepare.mock.calls).toEqual([[mode, { accountId: "a1", folderId: 3, uid: 9 }]]);
    const c = store.getState().compose;
    expect(c.sheets[c.active!].request).toMatchObject({ mode, subject: "Re: question" });
  });

  it("asks nothing for a message the page does not hold", async () => {
    const { store, api, open } = setup(async () => newComposeRequest(null));
    expect(await open("reply", "a1/3/10")).toBe(false);
    expect(api.prepare).not.toHaveBeenCalled();
    expect(store.getState().compose.active).toBe(null);
  });

  it.each([
    [uiError("network", "connection lost", true), false],
    [uiError("notFound", "the message is gone", false), true],
  ])("a refused preparation opens no sheet and says why (%o, sticky %s)", async (err, sticky) => {
    const { store, open } = setup(() => Promise.reject(err));
    expect(await open("forward", "a1/3/9")).toBe(false);
    const s = store.getState();
    expect(Object.keys(s.compose.sheets)).toEqual([]);
    expect(s.toasts.map((t) => [t.kind, t.text, t.sticky])).toEqual([["error", "Couldn't prepare the message: " + err.message, sticky]]);
  });
});

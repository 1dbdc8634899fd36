import { describe, expect, it, vi } from "vitest";
import type { MessageDetail, MessageRef, SiteConfig } from "../../generated/models";
import { createAppStore } from "../../store/appStore";
import { reduceStatus } from "../../store/reducers";
import { deferred, messageDetail, status, summary } from "../../testing/fixtures";
import { createReaderModel, readerKey } from "./readerModel";

const detail = (uid: number, over: Partial<MessageDetail> = {}) => messageDetail(summary("a1", 1, uid), { text: "t", ...over });
const site = (block: boolean) => ({ blockRemoteImages: block }) as SiteConfig;

function setup(siteConfig: SiteConfig | null) {
  const store = createAppStore(null);
  store.setSite(siteConfig);
  store.patchEntities([summary("a1", 1, 1), summary("a1", 1, 2)]);
  const calls: [MessageRef, boolean][] = [];
  const answers: ReturnType<typeof deferred<MessageDetail>>[] = [];
  const open = vi.fn((ref: MessageRef, allow: boolean) => {
    calls.push([ref, allow]);
    const d = deferred<MessageDetail>();
    answers.push(d);
    return d.promise;
  });
  const model = createReaderModel({ store, open });
  return { store, model, calls, answers };
}
const flush = () => new Promise((r) => setTimeout(r, 0));

describe("loading the shown message", () => {
  it.each([
    ["before the site configuration arrived", null, false],
    ["with blockRemoteImages", site(true), false],
    ["without it", site(false), true],
  ])("%s, Open allows remote content: %s", (_n, cfg, allow) => {
    const { model, calls } = setup(cfg);
    model.show("a1/1/1");
    expect(calls).toEqual([[{ accountId: "a1", folderId: 1, uid: 1 }, allow]]);
    expect(model.getState().status).toBe("loading");
  });

  it("makes no call for a stored detail", () => {
    const { store, model, calls } = setup(site(false));
    store.setDetail(detail(1));
    model.show("a1/1/1");
    expect(calls).toEqual([]);
    expect(model.getState().status).toBe("idle");
  });

  it("names the shown HTML body as soon as the page holds it, before the store has it", async () => {
    const { store, model, answers } = setup(site(false));
    store.setDetail(detail(1, { html: "<p>held</p>", remoteAllowed: false }));
    model.show("a1/1/1");
    expect(model.getState().held).toEqual({ html: "<p>held</p>", allowRemote: false });
    model.show("a1/1/2");
    expect(model.getState().held).toBeNull();
    const seen: unknown[] = [];
    model.subscribe(() => seen.push([model.getState().held?.html, !!store.getState().details["a1/1/2"]]));
    answers[0].resolve(detail(2, { html: "<p>answered</p>", remoteAllowed: true }));
    await flush();
    expect(seen[0]).toEqual(["<p>answered</p>", false]);
    expect(model.getState().held).toEqual({ html: "<p>answered</p>", allowRemote: true });
    // A text message names none.
    store.setDetail(detail(3));
    model.show("a1/1/3");
    expect(model.getState().held).toBeNull();
  });

  it("drops the answer of a key the user moved away from", async () => {
    const { store, model, answers } = setup(site(false));
    model.show("a1/1/1");
    model.show("a1/1/2");
    answers[1].resolve(detail(2));
    answers[0].resolve(detail(1, { text: "late" }));
    await flush();
    expect(Object.keys(store.getState().details)).toEqual(["a1/1/2"]);
  });

  it.each([
    ["a cancelled load is silent", { code: "cancelled", message: "Promise cancelled.", retryable: false }, false, "loading", false, null],
    ["a failure with nothing stored is the error card", { code: "network", message: "down", retryable: true }, false, "error", false, "down"],
    ["a failure with a stored detail keeps it and marks offline", { code: "offline", message: "no net", retryable: true }, true, "idle", true, "no net"],
  ])("%s", async (_n, err, stored, status, offline, message) => {
    const { store, model, answers } = setup(site(false));
    model.show("a1/1/1");
    if (stored) store.setDetail(detail(1));
    answers[0].reject(err);
    await flush();
    const s = model.getState();
    expect(s.status).toBe(status);
    expect(s.offline).toBe(offline);
    expect(s.error?.message ?? null).toBe(message);
  });

  it('remote images: a second Open allows them; its failure keeps the blocked body and says "Couldn\'t load remote images: "', async () => {
    const { store, model, calls, answers } = setup(site(true));
    model.show("a1/1/1");
    answers[0].resolve(detail(1, { hasBlockedRemote: true, html: "<p>x</p>" }));
    await flush();
    const loading = model.loadRemote();
    expect(model.getState().remoteLoading).toBe(true);
    expect(calls[1][1]).toBe(true);
    answers[1].reject({ code: "network", message: "timed out", retryable: true });
    await loading;
    expect(model.getState().remoteLoading).toBe(false);
    expect(store.getState().details["a1/1/1"].hasBlockedRemote).toBe(true);
    expect(store.getState().toasts).toMatchObject([{ kind: "error", text: "Couldn't load remote images: timed out" }]);
  });

  it("a load that failed offline is made again when its account comes back online, once", async () => {
    const { store, model, calls, answers } = setup(site(false));
    const stop = model.watchStatuses();
    const account = (id: string, state: string) => store.apply((s) => reduceStatus(s, status(id, state)));
    account("a1", "offline");
    model.show("a1/1/1");
    answers[0].reject({ code: "offline", message: "offline, retrying in 2s", retryable: true });
    await flush();
    expect(model.getState().status).toBe("error");
    account("a2", "online"); // another account
    account("a1", "connecting");
    expect(calls).toHaveLength(1);
    account("a1", "online");
    account("a1", "syncing");
    expect(calls).toHaveLength(2);
    answers[1].resolve(detail(1, { text: "body" }));
    await flush();
    expect(model.getState()).toMatchObject({ status: "idle", error: null });
    expect(store.getState().details["a1/1/1"].text).toBe("body");
    // Not for a load that failed otherwise, nor once stopped.
    model.show("a1/1/2");
    answers[2].reject({ code: "notFound", message: "gone", retryable: false });
    await flush();
    account("a1", "offline");
    account("a1", "online");
    expect(calls).toHaveLength(3);
    stop();
  });

  it("retry loads again with the default and clears the error card on success", async () => {
    const { model, calls, answers } = setup(site(false));
    model.show("a1/1/1");
    answers[0].reject({ code: "network", message: "down", retryable: true });
    await flush();
    const r = model.retry();
    expect(calls[1][1]).toBe(true);
    answers[1].resolve(detail(1));
    await r;
    expect(model.getState()).toMatchObject({ status: "idle", error: null, offline: false });
  });
});

describe("following the selection", () => {
  it("calls Open within the store's select, before anything renders, and only for a new key", () => {
    const { store, model, calls } = setup(site(false));
    const stop = model.follow((s) => readerKey(s, false));
    expect(calls).toEqual([]);
    store.select("a1/1/1");
    // No await: the call is made by the select itself.
    expect(calls).toEqual([[{ accountId: "a1", folderId: 1, uid: 1 }, true]]);
    expect(model.getState()).toMatchObject({ key: "a1/1/1", status: "loading" });
    store.setSite(site(true));
    expect(calls.length).toBe(1);
    // A multi-selection of other messages shows no message; the phone's screen ignores it.
    store.setMulti(["a1/1/1", "a1/1/2"]);
    expect(model.getState().key).toBe(null);
    expect(readerKey(store.getState(), true)).toBe("a1/1/1");
    stop();
    store.setMulti([]);
    store.select("a1/1/2");
    expect(model.getState().key).toBe(null);
    expect(calls.length).toBe(1);
  });
});

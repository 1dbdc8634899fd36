import { afterEach, describe, expect, it } from "vitest";
import { installTransport } from "../bridge/runtime";
import { methodId } from "../lib/fnv";
import { FakeTransport, deferred } from "../testing/fixtures";
import { accountsApi, composeApi, mailApi, newComposeRequest, newRequestId } from "./facades";
import { account } from "../testing/fixtures";

function withAnswers(answers: [number, (args: unknown[]) => unknown][]) {
  const t = new FakeTransport(new Map(answers));
  installTransport(t);
  return t;
}

afterEach(() => {
  installTransport(null);
});

describe("facades", () => {
  it("Open answering nothing fails with 'Open returned nothing'", async () => {
    withAnswers([[methodId("MailService", "Open"), () => null]]);
    await expect(mailApi.open({ accountId: "a", folderId: 1, uid: 2 }, false)).rejects.toEqual({
      code: "internal",
      message: "Open returned nothing",
      retryable: false,
    });
  });

  it("Open fills the missing lists", async () => {
    withAnswers([[methodId("MailService", "Open"), () => ({ key: "a/1/2", subject: "s" })]]);
    const d = await mailApi.open({ accountId: "a", folderId: 1, uid: 2 }, false);
    for (const f of ["to", "cc", "bcc", "replyTo", "references", "attachments", "warnings"] as const) {
      expect(d[f]).toEqual([]);
    }
  });

  it.each([
    ["accounts list", () => accountsApi.list(), methodId("AccountService", "List"), []],
    ["statuses", () => accountsApi.statuses(), methodId("AccountService", "Statuses"), []],
    ["folders", () => mailApi.folders("a"), methodId("MailService", "Folders"), []],
    ["site config", () => accountsApi.siteConfig(), methodId("AccountService", "SiteConfig"), null],
    [
      "device auth",
      () => accountsApi.deviceAuthAvailable(),
      methodId("AccountService", "DeviceAuthAvailable"),
      { available: false, kind: "none", reason: "" },
    ],
    ["sender logo", () => mailApi.senderLogo("x@y.z"), methodId("MailService", "SenderLogo"), { domain: "", dataUrl: "", source: "" }],
  ])("%s: nothing becomes its empty value", async (_n, call, id, want) => {
    withAnswers([[id, () => null]]);
    await expect(call()).resolves.toEqual(want);
  });

  it("List and Search fill missing items", async () => {
    withAnswers([
      [methodId("MailService", "List"), () => ({ nextCursor: "", serverHasMore: false, total: 0 })],
      [methodId("MailService", "Search"), () => ({ matchCount: 0 })],
    ]);
    const req = { accountId: "a", folderId: 1, cursor: "", limit: 100, unreadOnly: false, flaggedOnly: false };
    expect((await mailApi.list(req)).items).toEqual([]);
    const sreq = { accountId: "a", folderId: 1, text: "x", from: "", subject: "", since: 0, before: 0, unreadOnly: false, flaggedOnly: false, limit: 0, allFolders: false };
    expect((await mailApi.search(sreq)).items).toEqual([]);
  });

  it("senderLogo passes the sender's address", async () => {
    const t = withAnswers([[methodId("MailService", "SenderLogo"), () => ({ domain: "y.z", dataUrl: "data:", source: "bimi" })]]);
    await mailApi.senderLogo("someone@sub.y.z");
    expect(t.calls[0].args).toEqual(["someone@sub.y.z"]);
  });

  it("a backend failure becomes the UiError of its MailError", async () => {
    withAnswers([
      [
        methodId("AccountService", "Save"),
        () => {
          throw { code: "invalidInput", message: "bad port", retryable: false, field: "imap.port" };
        },
      ],
    ]);
    await expect(accountsApi.save(account("a1"))).rejects.toEqual({
      code: "invalidInput",
      message: "bad port",
      retryable: false,
      field: "imap.port",
    });
  });

  it("a cancelled search rejects with code cancelled and cancels the backend call", async () => {
    const hold = deferred<unknown>();
    const t = withAnswers([[methodId("MailService", "Search"), () => hold.promise]]);
    const p = mailApi.search({ accountId: "a", folderId: 0, text: "", from: "", subject: "", since: 0, before: 0, unreadOnly: false, flaggedOnly: false, limit: 0, allFolders: false });
    p.cancel();
    await expect(p).rejects.toMatchObject({ code: "cancelled", message: "Promise cancelled." });
    expect(t.cancels).toEqual(["1"]);
  });

  it("prepare fills its lists", async () => {
    withAnswers([[methodId("ComposeService", "Prepare"), () => ({ requestId: "r", subject: "Re: x" })]]);
    const r = await composeApi.prepare("reply", { accountId: "a", folderId: 1, uid: 1 });
    expect([r.to, r.cc, r.bcc, r.attachments, r.references]).toEqual([[], [], [], [], []]);
  });
});

describe("new compose request", () => {
  it("from an account, to the given addresses", () => {
    const r = newComposeRequest(account("a1"), ["x@y.z"]);
    expect(r).toMatchObject({
      accountId: "a1",
      mode: "new",
      from: { name: "Display a1", address: "a1@example.com" },
      to: [{ name: "", address: "x@y.z" }],
      cc: [],
      bcc: [],
      attachments: [],
      references: [],
      subject: "",
      inReplyToId: "",
    });
  });
  it("without an account the sender is empty", () => {
    expect(newComposeRequest(null).from).toEqual({ name: "", address: "" });
  });
  it("request ids are version 4 UUIDs", () => {
    expect(newRequestId()).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });
});

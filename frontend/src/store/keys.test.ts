import { describe, expect, it } from "vitest";
import { listKey, messageKey, parseListKey, parseMessageKey } from "./keys";

describe("message keys", () => {
  it.each([
    ["a1/7/42", { accountId: "a1", folderId: 7, uid: 42 }],
    ["team/sales/3/9", { accountId: "team/sales", folderId: 3, uid: 9 }],
    ["a:b/1/2", { accountId: "a:b", folderId: 1, uid: 2 }],
    ["a1/x/y", { accountId: "a1", folderId: 0, uid: 0 }],
    ["a1/7", { accountId: "a1/7", folderId: 0, uid: 0 }],
    ["plain", { accountId: "plain", folderId: 0, uid: 0 }],
    ["//", { accountId: "", folderId: 0, uid: 0 }],
  ])("%s parses", (key, want) => {
    expect(parseMessageKey(key)).toEqual(want);
  });

  it("round-trips account ids holding / and :", () => {
    for (const id of ["a/b", "a:b", "x/y:z/", "/"]) {
      expect(parseMessageKey(messageKey(id, 5, 6))).toEqual({ accountId: id, folderId: 5, uid: 6 });
    }
  });
});

describe("list keys", () => {
  it("account a1, folder 7, unread only", () => {
    expect(listKey({ accountId: "a1", folderId: 7, unreadOnly: true, flaggedOnly: false })).toBe("a1:7:10");
  });
  it.each([
    ["a1:7:10", { accountId: "a1", folderId: 7, unreadOnly: true, flaggedOnly: false }],
    ["ns:acct:3:01", { accountId: "ns:acct", folderId: 3, unreadOnly: false, flaggedOnly: true }],
    ["a/b:0:00", { accountId: "a/b", folderId: 0, unreadOnly: false, flaggedOnly: false }],
    [":0:00", { accountId: "", folderId: 0, unreadOnly: false, flaggedOnly: false }],
  ])("%s parses from the right", (key, want) => {
    expect(parseListKey(key)).toEqual(want);
    expect(listKey(want)).toBe(key);
  });
});

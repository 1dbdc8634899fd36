// @vitest-environment jsdom
// What a desktop row shows of its message, written outside React: the texts,
// the marks, the draft label and the unread state, and the same row element
// following a change of its message.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { createAppStore } from "../../store/appStore";
import { listKey } from "../../store/keys";
import { mountPoint, testDeps } from "../../testing/dom";
import { folder, summary } from "../../testing/fixtures";
import { MessageList } from "./MessageList";

const dom = mountPoint();
const Q = { accountId: "a", folderId: 7, unreadOnly: false, flaggedOnly: false };

// What a row shows: sender, subject, snippet, the marks shown, unread, starred.
function face(row: HTMLElement) {
  const shown = (sel: string) => [...row.querySelectorAll<SVGElement>(sel)].filter((e) => e.style.display !== "none").map((e) => e.getAttribute("aria-label"));
  return {
    sender: row.querySelector(".row-sender")!.textContent,
    draft: !!row.querySelector(".row-sender .draft-mark"),
    subject: row.querySelector(".row-subject")!.textContent,
    snippet: row.querySelector(".row-snippet")!.textContent,
    marks: shown(".row-mark"),
    unread: row.classList.contains("unread") && row.querySelector(".row-unread-dot")!.classList.contains("lit"),
  };
}

describe("a desktop row's face", () => {
  it("shows its message's texts and marks, and follows changes of the message in the same element", () => {
    const store = createAppStore(null);
    const deps = testDeps(store);
    store.setFolders("a", [folder("a", 7, "inbox", { total: 3 })]);
    store.appendPage(
      listKey(Q),
      [
        summary("a", 7, 3, { from: { name: "Ann", address: "ann@x.example" }, snippet: "Hello", answered: true, hasAttachments: true }),
        summary("a", 7, 2, { subject: "", seen: true, forwarded: true }),
        summary("a", 7, 1, { draft: true, subject: "Plan" }),
      ],
      { status: "idle" },
    );
    store.setQuery(Q, { navigate: false });
    dom.render(<MessageList />, deps);
    const row = (uid: number) => document.getElementById("msg-row-a.2f.7.2f." + uid)!;
    expect([face(row(3)), face(row(2)), face(row(1))]).toEqual([
      { sender: "Ann", draft: false, subject: "Subject 3", snippet: "Hello", marks: ["Replied", "Has attachments"], unread: true },
      { sender: "Sender", draft: false, subject: "(no subject)", snippet: "", marks: ["Forwarded"], unread: false },
      { sender: "Draft", draft: true, subject: "Plan", snippet: "", marks: [], unread: true },
    ]);
    // The message changes: the same element shows the change, and only that.
    const el = row(3);
    act(() => store.appendPage(listKey(Q), [summary("a", 7, 3, { from: { name: "Ann", address: "ann@x.example" }, snippet: "Hello", seen: true, subject: "New" })], { status: "idle" }));
    expect(row(3)).toBe(el);
    expect(face(el)).toEqual({ sender: "Ann", draft: false, subject: "New", snippet: "Hello", marks: [], unread: false });
    expect(face(row(1)).draft).toBe(true);
  });
});

import { describe, expect, it } from "vitest";
import { createPendingInputs, pendingText } from "./pending";

describe("the recipients' typed texts", () => {
  it("are kept per sheet and field, and their readers hear only of changes", () => {
    const p = createPendingInputs();
    let notes = 0;
    p.subscribe(() => notes++);
    p.set("s1", "to", "ann@");
    p.set("s1", "to", "ann@");
    p.set("s1", "bcc", "  ");
    p.set("s2", "cc", "bob@x.test");
    expect(notes).toBe(3);
    expect([p.get("s1", "to"), p.get("s1", "cc"), p.get("s2", "cc")]).toEqual(["ann@", "", "bob@x.test"]);
    expect(pendingText(p.getState(), "s1", "to")).toBe("ann@");
    // Blank text is not text to commit.
    expect([p.any("s1"), p.any("s2"), p.any("s3")]).toEqual([true, true, false]);
    p.set("s1", "to", "");
    expect(p.any("s1")).toBe(false);

    const before = p.getState();
    p.clear("s3");
    expect([notes, p.getState()]).toEqual([4, before]);
    p.clear("s1");
    expect(notes).toBe(5);
    expect([p.get("s1", "bcc"), p.get("s2", "cc")]).toEqual(["", "bob@x.test"]);
    // A state once read stays as it was.
    expect(pendingText(before, "s1", "bcc")).toBe("  ");
  });
});

import { describe, expect, it } from "vitest";
import { revealTimes } from "./playback";

const step = (name: string, millis: number) => ({ name, ok: true, detail: "", millis });

describe("test playback", () => {
  it("an IMAP lane of 5,000 ms fits in about 1.2 s; the SMTP lane of 300 ms is scaled alike and ends sooner", () => {
    const t = revealTimes([
      step("imap-dial", 1000), step("imap-auth", 1000), step("imap-list", 3000),
      step("smtp-dial", 100), step("smtp-auth", 200),
    ]);
    // scale 1200 / 5000 = 0.24, plus 90 ms per step of the lane
    expect(t).toEqual({ "imap-dial": 330, "imap-auth": 660, "imap-list": 1470, "smtp-dial": 114, "smtp-auth": 252 });
    expect(t["imap-list"]).toBeLessThanOrEqual(1200 + 3 * 90);
  });

  it("a fast test is shown at its real speed; negative durations count as 0", () => {
    const t = revealTimes([step("imap-dial", 40), step("imap-auth", -5), step("smtp-dial", 30)]);
    expect(t).toEqual({ "imap-dial": 130, "imap-auth": 220, "smtp-dial": 120 });
  });

  it("all zero durations: only the beats", () => {
    expect(revealTimes([step("imap-dial", 0), step("smtp-dial", 0), step("smtp-auth", 0)])).toEqual({
      "imap-dial": 90, "smtp-dial": 90, "smtp-auth": 180,
    });
  });
});

// A row's date is formatted once per day (per minute today), and always reads
// as shortDate would read it now: across midnight and for every message of a
// day, whatever was asked before.
import { describe, expect, it } from "vitest";
import { shortDate } from "../../lib/format";
import { summary } from "../../testing/fixtures";
import { rowDate } from "./rowDate";

const at = (s: string) => new Date(s).getTime();
const msg = (t: number) => summary("a", 1, t % 100000, { internalDate: t, date: 0 });

describe("a row's short date", () => {
  it("reads as shortDate does, through a sequence of moments that crosses days", () => {
    // Table: now, then the messages asked for at that moment.
    const steps: [string, string[]][] = [
      ["2025-03-10T09:00:00", ["2025-03-10T08:15:00", "2025-03-10T08:15:40", "2025-03-10T08:59:00", "2025-03-09T23:59:00", "2025-03-05T12:00:00", "2025-03-04T12:00:00", "2024-12-31T10:00:00"]],
      // Later the same day: today's times still by minute.
      ["2025-03-10T23:59:00", ["2025-03-10T08:15:00", "2025-03-10T23:58:00", "2025-03-09T01:00:00"]],
      // Past midnight: yesterday's times become a weekday, the week moves on.
      ["2025-03-11T00:01:00", ["2025-03-10T08:15:00", "2025-03-10T23:58:00", "2025-03-05T12:00:00", "2025-03-11T00:00:30"]],
      // Into a new year: last year's dates gain their year.
      ["2026-01-02T10:00:00", ["2025-12-31T10:00:00", "2025-03-10T08:15:00", "2026-01-02T09:00:00"]],
    ];
    for (const [now, times] of steps) {
      for (const t of times) expect([now, t, rowDate(msg(at(t)), at(now))]).toEqual([now, t, shortDate(at(t), at(now))]);
    }
  });

  it("falls back to the Date header and is empty without a date", () => {
    const now = at("2025-03-10T09:00:00");
    const m = summary("a", 1, 1, { internalDate: 0, date: at("2025-03-01T10:00:00") });
    expect(rowDate(m, now)).toBe(shortDate(at("2025-03-01T10:00:00"), now));
    expect(rowDate(summary("a", 1, 2, { internalDate: 0, date: 0 }), now)).toBe("");
  });
});

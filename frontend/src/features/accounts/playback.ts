// When each step of a finished connection test is revealed: the IMAP and SMTP
// steps run as two lanes, scaled together so that the longer lane fits in
// 1.2 s, with a short beat per step so that a fast test still reads as steps.
import type { TestStep } from "../../generated/models";

export const PLAYBACK_BUDGET_MS = 1200;
export const STEP_BEAT_MS = 90;

export function laneOf(step: TestStep): "imap" | "smtp" {
  return step.name.startsWith("smtp") ? "smtp" : "imap";
}

// The reveal time (ms after the result arrived) of each step, by name.
export function revealTimes(steps: readonly TestStep[]): Record<string, number> {
  const lanes: Record<"imap" | "smtp", TestStep[]> = { imap: [], smtp: [] };
  for (const s of steps) lanes[laneOf(s)].push(s);
  const len = (l: TestStep[]) => l.reduce((n, s) => n + Math.max(0, s.millis || 0), 0);
  const longest = Math.max(1, len(lanes.imap), len(lanes.smtp));
  const scale = Math.min(1, PLAYBACK_BUDGET_MS / longest);
  const out: Record<string, number> = {};
  for (const lane of [lanes.imap, lanes.smtp]) {
    let sum = 0;
    lane.forEach((s, i) => {
      sum += Math.max(0, s.millis || 0);
      out[s.name] = Math.round(sum * scale) + STEP_BEAT_MS * (i + 1);
    });
  }
  return out;
}

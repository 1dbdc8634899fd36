// Named moments of the page's start on the page's clock (`performance`
// marks), read by the start-up benchmarks: the script's start, the first
// frame of the layout, the boot's reads answered and the first rows painted
// (the facades mark the first List call and its answer).
import { mark } from "../lib/marks";

export const BOOT_MARKS = {
  start: "orvesta:boot-start",
  firstPaint: "orvesta:first-paint",
  answered: "orvesta:boot-answered",
  rowsPainted: "orvesta:rows-painted",
} as const;

export { mark };

// Calls `done` once the next frame has been produced: a frame callback runs
// before the frame is drawn, and a message posted from it is delivered after.
export function afterNextPaint(done: () => void): () => void {
  let live = true;
  if (typeof requestAnimationFrame !== "function" || typeof MessageChannel !== "function") {
    const t = setTimeout(() => live && done(), 0);
    return () => {
      live = false;
      clearTimeout(t);
    };
  }
  const frame = requestAnimationFrame(() => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => {
      ch.port1.close();
      if (live) done();
    };
    ch.port2.postMessage(null);
  });
  return () => {
    live = false;
    cancelAnimationFrame(frame);
  };
}


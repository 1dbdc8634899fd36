// Hands a text to the program to keep in its memory while the page runs
// (keepApi), so that the page has it back when it loads again after its web
// process ended (the window then sets window.__orvestaRestarted; any other
// load starts afresh and drops what was kept). Written at most once per `delayMs` while what it copies
// keeps changing, so the program's copy is never older than about that;
// nothing is written before the first change.
import { keepApi } from "../api/facades";
import { normalizeError } from "../api/errors";

export const KEEP_DELAY_MS = 1000;

export type KeepApi = Pick<typeof keepApi, "keep" | "kept">;

export interface Keeper {
  // Something the copy is made of has changed.
  changed(): void;
  // Writes a change not written yet now, and waits for the write.
  flush(): Promise<void>;
  stop(): void;
}

export function createKeeper({
  key,
  read,
  api = keepApi,
  delayMs = KEEP_DELAY_MS,
}: {
  key: string;
  // The text to keep now; empty drops it.
  read: () => string;
  api?: KeepApi;
  delayMs?: number;
}): Keeper {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let written: string | null = null;
  let inFlight: Promise<void> | null = null;
  let again = false;
  let stopped = false;

  const write = (): Promise<void> => {
    if (timer) clearTimeout(timer);
    timer = null;
    if (stopped) return Promise.resolve();
    if (inFlight) {
      // One write at a time, in order: the change goes with the next one.
      again = true;
      return inFlight;
    }
    const text = read();
    if (text === written) return Promise.resolve();
    inFlight = api.keep(key, text).then(
      () => {
        written = text;
      },
      (e: unknown) => console.warn("keeping " + key + " failed", normalizeError(e).message),
    );
    const done = inFlight.finally(() => {
      inFlight = null;
      if (again) {
        again = false;
        schedule();
      }
    });
    return done;
  };
  const schedule = () => {
    if (stopped || timer || again) return;
    if (inFlight) {
      again = true;
      return;
    }
    timer = setTimeout(() => void write(), delayMs);
  };
  return {
    changed: schedule,
    flush: async () => {
      if (inFlight) await inFlight.catch(() => {});
      again = false;
      await write();
    },
    stop() {
      stopped = true;
      if (timer) clearTimeout(timer);
      timer = null;
    },
  };
}

// Whether this page load restarts the page after its web process ended.
export function pageRestarted(): boolean {
  return (globalThis as { __orvestaRestarted?: unknown }).__orvestaRestarted === true;
}

// On a restart, the kept text of `key` parsed as JSON (null when there is
// none or it does not parse); on any other load, null, and the kept text is
// dropped.
export async function takeKept(key: string, restarted: boolean, api: KeepApi = keepApi): Promise<unknown> {
  if (!restarted) {
    try {
      await api.keep(key, "");
    } catch (e) {
      console.warn("dropping the kept " + key + " failed", normalizeError(e).message);
    }
    return null;
  }
  return readKept(key, api);
}

// The kept text of `key` parsed as JSON, or null when there is none or it
// does not parse.
async function readKept(key: string, api: KeepApi): Promise<unknown> {
  let text: string;
  try {
    text = await api.kept(key);
  } catch (e) {
    console.warn("reading the kept " + key + " failed", normalizeError(e).message);
    return null;
  }
  if (!text) return null;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return null;
  }
}

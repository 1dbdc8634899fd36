// The page's side of the bridge to the program: bound calls by method id,
// their cancellation, and the program's events. One client, two transports
// (the desktop window's script message handler and the test host's HTTP),
// which answer alike.

export interface CancellablePromise<T> extends Promise<T> {
  cancel(): void;
}

export interface BridgeEvent {
  name: string;
  data: unknown;
}

// How calls and events travel. `call` resolves with the JSON text of the
// program's reply ({"result":…} or {"error":…,"message":…}) and rejects
// when the message did not get through.
export interface Transport {
  call(callId: string, id: number, args: unknown[]): Promise<string>;
  cancel(callId: string): void;
  // Starts the event stream; `deliver` gets events in emit order.
  startEvents(deliver: (events: BridgeEvent[]) => void): void;
}

export const CANCELLED_MESSAGE = "Promise cancelled.";

// At most this many events are held while no handler is subscribed, so a page
// that never subscribes does not grow without bound.
const MAX_HELD_EVENTS = 20000;

type Handler = (data: unknown) => void;

// An error named "RuntimeError" stands for a failure the program answered
// with; `cause` carries its MailError when it had one.
export function runtimeError(message: string, cause: unknown): Error {
  const err = new Error(message, cause === undefined ? undefined : { cause });
  err.name = "RuntimeError";
  if (cause === undefined) {
    // Keep the property absent rather than set to undefined.
    delete (err as { cause?: unknown }).cause;
  }
  return err;
}

// Reads the program's reply text into a result or an error.
export function parseReply(text: string): { ok: true; value: unknown } | { ok: false; error: Error } {
  let reply: unknown;
  try {
    reply = JSON.parse(text);
  } catch {
    return { ok: false, error: runtimeError("bridge: unreadable reply", undefined) };
  }
  if (reply === null || typeof reply !== "object" || Array.isArray(reply)) {
    return { ok: false, error: runtimeError("bridge: unreadable reply", undefined) };
  }
  const r = reply as Record<string, unknown>;
  if ("error" in r || ("message" in r && !("result" in r))) {
    const message = typeof r.message === "string" ? r.message : "";
    const cause = r.error !== null && typeof r.error === "object" ? r.error : undefined;
    return { ok: false, error: runtimeError(message, cause) };
  }
  return { ok: true, value: r.result === undefined ? null : r.result };
}

export class BridgeClient {
  private readonly transport: Transport | null;
  private nextCall = 1;
  private readonly handlers = new Map<string, Set<Handler>>();
  private subscriberCount = 0;
  // Events are held from the start until the handlers are in place
  // (`release`), and again whenever no handler is subscribed.
  private holding = true;
  private held: BridgeEvent[] = [];
  private droppedWhileHeld = 0;

  constructor(transport: Transport | null) {
    this.transport = transport;
    transport?.startEvents((events) => this.receive(events));
  }

  callByID<T>(id: number, ...args: unknown[]): CancellablePromise<T> {
    const callId = String(this.nextCall++);
    let settled = false;
    let rejectFn: (e: unknown) => void = () => {};
    const promise = new Promise<T>((resolve, reject) => {
      rejectFn = reject;
      if (!this.transport) {
        settled = true;
        reject(new Error("bridge: no connection to the program"));
        return;
      }
      this.transport.call(callId, id, args).then(
        (text) => {
          if (settled) return;
          settled = true;
          const r = parseReply(text);
          if (r.ok) resolve(r.value as T);
          else reject(r.error);
        },
        (err: unknown) => {
          if (settled) return;
          settled = true;
          reject(err instanceof Error ? err : new Error(String(err)));
        },
      );
    }) as CancellablePromise<T>;
    promise.cancel = () => {
      if (settled) return;
      settled = true;
      rejectFn(new Error(CANCELLED_MESSAGE));
      try {
        this.transport?.cancel(callId);
      } catch {
        // The call was already rejected; a lost cancel only lets it finish.
      }
    };
    return promise;
  }

  // Subscribes a handler to an event name; the returned function unsubscribes once.
  onEvent(name: string, handler: Handler): () => void {
    let set = this.handlers.get(name);
    if (!set) {
      set = new Set();
      this.handlers.set(name, set);
    }
    // The same function may be subscribed twice; wrap it so each
    // subscription is its own entry.
    const entry: Handler = (data) => handler(data);
    set.add(entry);
    this.subscriberCount++;
    let done = false;
    return () => {
      if (done) return;
      done = true;
      set!.delete(entry);
      this.subscriberCount--;
      if (this.subscriberCount === 0) this.holding = true;
    };
  }

  // Delivers the held events, in emit order, to the handlers subscribed now,
  // and every later event as it comes.
  release(): void {
    this.holding = false;
    const held = this.held;
    this.held = [];
    for (const ev of held) {
      if (this.holding) {
        // A handler unsubscribed everything while the backlog was delivered.
        this.held.push(ev);
        continue;
      }
      this.dispatch(ev);
    }
  }

  // How many events were dropped because the hold buffer was full.
  get droppedEvents(): number {
    return this.droppedWhileHeld;
  }

  private receive(events: BridgeEvent[]): void {
    for (const ev of events) {
      if (!ev || typeof ev.name !== "string") continue;
      if (this.holding) {
        if (this.held.length >= MAX_HELD_EVENTS) {
          this.held.shift();
          this.droppedWhileHeld++;
        }
        this.held.push(ev);
      } else {
        this.dispatch(ev);
      }
    }
  }

  private dispatch(ev: BridgeEvent): void {
    const set = this.handlers.get(ev.name);
    if (!set) return;
    for (const h of [...set]) {
      try {
        h(ev.data);
      } catch (err) {
        console.error("event handler for " + ev.name + " failed", err);
      }
    }
  }
}

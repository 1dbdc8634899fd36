// The two ways a page reaches the program: the desktop window's script
// message handler, and the test host's HTTP endpoints.
import type { BridgeEvent, Transport } from "./client";

interface MessageHandler {
  postMessage(msg: unknown): Promise<unknown>;
}

interface BridgeWindow {
  webkit?: { messageHandlers?: { orvesta?: MessageHandler } };
  __orvestaToken?: string;
  __orvestaReceive?: (batch: string) => void;
}

function parseBatch(batch: unknown): BridgeEvent[] {
  try {
    const list: unknown = typeof batch === "string" ? JSON.parse(batch) : batch;
    return Array.isArray(list) ? (list as BridgeEvent[]) : [];
  } catch {
    return [];
  }
}

// The window's handler: every message carries the token the window gave
// this page; replies are JSON text.
export function windowTransport(win: BridgeWindow, handler: MessageHandler): Transport {
  const token = win.__orvestaToken ?? "";
  const post = async (msg: Record<string, unknown>): Promise<string> => {
    const reply = await handler.postMessage({ token, ...msg });
    return typeof reply === "string" ? reply : JSON.stringify(reply ?? null);
  };
  return {
    call: (callId, id, args) => post({ kind: "call", callId, id, args }),
    cancel: (callId) => {
      post({ kind: "cancel", callId }).catch(() => {});
    },
    startEvents(deliver) {
      // The receiver must exist before the window is told to send.
      win.__orvestaReceive = (batch: string) => deliver(parseBatch(batch));
      post({ kind: "events" }).catch((err: unknown) => {
        console.error("bridge: events refused", err);
      });
    },
  };
}

// The test host: calls by POST with the token header, events by a server-sent
// event stream (authorised by the cookie the entry URL set).
export function httpTransport(base: string, token: string): Transport {
  const post = async (path: string, body: unknown): Promise<string> => {
    const res = await fetch(base + path, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Orvesta-Token": token },
      body: JSON.stringify(body),
      credentials: "same-origin",
    });
    if (!res.ok) throw new Error("bridge: HTTP " + res.status);
    return res.text();
  };
  return {
    call: (callId, id, args) => post("/_bridge/call", { id, args, callId }),
    cancel: (callId) => {
      post("/_bridge/cancel", { callId }).catch(() => {});
    },
    startEvents(deliver) {
      if (typeof EventSource === "undefined") return;
      const source = new EventSource(base + "/_bridge/events");
      source.onmessage = (msg: MessageEvent) => {
        try {
          deliver([JSON.parse(String(msg.data)) as BridgeEvent]);
        } catch {
          // An unreadable message is skipped; the stream goes on.
        }
      };
    },
  };
}

// The transport of this page: the window's handler when it exists, else the
// test host's HTTP (token from the page's own address); none outside both.
export function detectTransport(): Transport | null {
  if (typeof window === "undefined") return null;
  const win = window as unknown as BridgeWindow;
  const handler = win.webkit?.messageHandlers?.orvesta;
  if (handler) return windowTransport(win, handler);
  const token = new URLSearchParams(window.location.search).get("token");
  if (token) return httpTransport("", token);
  return null;
}

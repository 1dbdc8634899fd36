import { describe, expect, it, vi } from "vitest";
import { BridgeClient, parseReply, type Transport } from "./client";
import { httpTransport, windowTransport } from "./transports";
import { FakeTransport, deferred, tick } from "../testing/fixtures";

describe("reply parsing", () => {
  it.each([
    ['{"result":[1,2]}', { ok: true, value: [1, 2] }],
    ['{"result":null}', { ok: true, value: null }],
    ['{}', { ok: true, value: null }],
  ])("%s is a result", (text, want) => {
    expect(parseReply(text)).toEqual(want);
  });

  it("a backend failure rejects as RuntimeError with the MailError as cause", () => {
    const r = parseReply('{"error":{"code":"notFound","message":"unknown account","retryable":false,"field":"email"},"message":"unknown account"}');
    expect(r.ok).toBe(false);
    if (r.ok) return;
    expect(r.error.name).toBe("RuntimeError");
    expect(r.error.message).toBe("unknown account");
    expect(r.error.cause).toEqual({ code: "notFound", message: "unknown account", retryable: false, field: "email" });
  });

  it("a failure without a MailError has no cause", () => {
    const r = parseReply('{"error":null,"message":"shell: refused"}');
    if (r.ok) throw new Error("expected failure");
    expect(r.error.name).toBe("RuntimeError");
    expect(r.error.message).toBe("shell: refused");
    expect(r.error.cause).toBeUndefined();
  });

  it.each(["not json", "[1]", "null", '"text"'])("an unreadable reply %s rejects", (text) => {
    expect(parseReply(text).ok).toBe(false);
  });
});

describe("calls", () => {
  it("cancel rejects at once with 'Promise cancelled.' and tells the host; the late answer is ignored", async () => {
    const answer = deferred<string>();
    const cancels: string[] = [];
    const t: Transport = {
      call: () => answer.promise,
      cancel: (id) => cancels.push(id),
      startEvents: () => {},
    };
    const c = new BridgeClient(t);
    const p = c.callByID(1, "a");
    p.cancel();
    await expect(p).rejects.toThrow("Promise cancelled.");
    expect(cancels).toEqual(["1"]);
    answer.resolve('{"result":1}');
    p.cancel(); // a second cancel sends nothing more
    expect(cancels).toEqual(["1"]);
  });

  it("a settled call cannot be cancelled", async () => {
    const t = new FakeTransport(new Map([[7, () => 42]]));
    const c = new BridgeClient(t);
    const p = c.callByID(7);
    await expect(p).resolves.toBe(42);
    p.cancel();
    expect(t.cancels).toEqual([]);
  });

  it("each call has its own call id and passes its arguments", async () => {
    const t = new FakeTransport(new Map([[5, (a) => a]]));
    const c = new BridgeClient(t);
    await c.callByID(5, "x", 1);
    await c.callByID(5, { a: [1] });
    expect(t.calls.map((x) => x.callId)).toEqual(["1", "2"]);
    expect(t.calls[1].args).toEqual([{ a: [1] }]);
  });

  it("without a transport calls reject", async () => {
    await expect(new BridgeClient(null).callByID(1)).rejects.toThrow(/no connection/);
  });
});

describe("events", () => {
  it("events that arrive before any handler are held and delivered in emit order on release", () => {
    const t = new FakeTransport();
    const c = new BridgeClient(t);
    t.emit("mail:send-progress", { n: 1 });
    t.emit("mail:account-status", { n: 2 });
    t.emit("mail:send-progress", { n: 3 });
    const seen: string[] = [];
    c.onEvent("mail:send-progress", (d) => seen.push("send" + (d as { n: number }).n));
    c.onEvent("mail:account-status", (d) => seen.push("status" + (d as { n: number }).n));
    expect(seen).toEqual([]); // nothing until the page says its handlers are in place
    c.release();
    expect(seen).toEqual(["send1", "status2", "send3"]);
    t.emit("mail:send-progress", { n: 4 });
    expect(seen).toEqual(["send1", "status2", "send3", "send4"]);
  });

  it("events are held again while no handler is subscribed", () => {
    const t = new FakeTransport();
    const c = new BridgeClient(t);
    const seen: number[] = [];
    const off = c.onEvent("e", (d) => seen.push(d as number));
    c.release();
    t.emit("e", 1);
    off();
    off(); // acts once
    t.emit("e", 2);
    c.onEvent("e", (d) => seen.push(d as number));
    c.release();
    expect(seen).toEqual([1, 2]);
  });

  it("a throwing handler does not stop the others", () => {
    const t = new FakeTransport();
    const c = new BridgeClient(t);
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    const seen: string[] = [];
    c.onEvent("e", () => {
      throw new Error("boom");
    });
    c.onEvent("e", () => seen.push("second"));
    c.release();
    t.emit("e", null);
    expect(seen).toEqual(["second"]);
    expect(err).toHaveBeenCalledWith("event handler for e failed", expect.any(Error));
    err.mockRestore();
  });
});

describe("window transport", () => {
  function fakeWindow() {
    const posted: Record<string, unknown>[] = [];
    const handler: { postMessage: (msg: unknown) => Promise<unknown> } = {
      postMessage: async (msg: unknown) => {
        const m = msg as Record<string, unknown>;
        posted.push(m);
        if (m.kind === "call") return '{"result":"ok"}';
        return "{}";
      },
    };
    const win: { __orvestaToken: string; __orvestaReceive?: (b: string) => void } = { __orvestaToken: "tok" };
    return { win, handler, posted };
  }

  it("asks for events with the token after installing the receiver, and calls with the token", async () => {
    const { win, handler, posted } = fakeWindow();
    const c = new BridgeClient(windowTransport(win, handler));
    expect(typeof win.__orvestaReceive).toBe("function");
    expect(posted[0]).toEqual({ token: "tok", kind: "events" });
    await expect(c.callByID(9, 1)).resolves.toBe("ok");
    expect(posted[1]).toEqual({ token: "tok", kind: "call", callId: "1", id: 9, args: [1] });
    const seen: unknown[] = [];
    c.onEvent("ui:new-message", (d) => seen.push(d));
    win.__orvestaReceive!('[{"name":"ui:new-message","data":null},{"name":"x","data":1}]');
    c.release();
    expect(seen).toEqual([null]);
  });

  it("cancel posts the cancel message", async () => {
    const { win, handler, posted } = fakeWindow();
    handler.postMessage = async (msg: unknown) => {
      posted.push(msg as Record<string, unknown>);
      return new Promise(() => {});
    };
    const c = new BridgeClient(windowTransport(win, handler));
    const p = c.callByID(3);
    p.cancel();
    await expect(p).rejects.toThrow("Promise cancelled.");
    expect(posted.at(-1)).toEqual({ token: "tok", kind: "cancel", callId: "1" });
  });

  it("a refused message (stale token) rejects the call", async () => {
    const { win } = fakeWindow();
    const c = new BridgeClient(windowTransport(win, { postMessage: async () => Promise.reject(new Error("refused")) }));
    await expect(c.callByID(1)).rejects.toThrow("refused");
  });
});

describe("HTTP transport", () => {
  it("posts calls and cancels with the token header", async () => {
    const requests: { url: string; init: RequestInit }[] = [];
    const fetchMock = vi.fn(async (url: string, init: RequestInit) => {
      requests.push({ url, init });
      return new Response(url.endsWith("/call") ? '{"result":5}' : "{}", { status: 200 });
    });
    vi.stubGlobal("fetch", fetchMock);
    try {
      const c = new BridgeClient(httpTransport("http://h", "T"));
      await expect(c.callByID(11, "a")).resolves.toBe(5);
      expect(requests[0].url).toBe("http://h/_bridge/call");
      expect((requests[0].init.headers as Record<string, string>)["X-Orvesta-Token"]).toBe("T");
      expect(JSON.parse(String(requests[0].init.body))).toEqual({ id: 11, args: ["a"], callId: "1" });
      const pending = c.callByID(12);
      pending.cancel();
      await expect(pending).rejects.toThrow("Promise cancelled.");
      await tick();
      expect(requests.some((r) => r.url === "http://h/_bridge/cancel" && JSON.parse(String(r.init.body)).callId === "2")).toBe(true);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("an HTTP failure rejects the call", async () => {
    vi.stubGlobal("fetch", async () => new Response("no", { status: 403 }));
    try {
      await expect(new BridgeClient(httpTransport("", "T")).callByID(1)).rejects.toThrow("bridge: HTTP 403");
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

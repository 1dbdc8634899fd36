// A fresh element and React root for each test of a jsdom test file,
// unmounted and removed after it.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, vi, type Mock } from "vitest";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export function mountPoint(): { readonly host: HTMLDivElement; readonly root: Root; remount(): void } {
  let host: HTMLDivElement | null = null;
  let root: Root | null = null;
  beforeEach(() => {
    host = document.createElement("div");
    document.body.appendChild(host);
    root = createRoot(host);
  });
  afterEach(() => {
    act(() => root?.unmount());
    host?.remove();
  });
  return {
    get host() {
      return host!;
    },
    get root() {
      return root!;
    },
    // Unmounts what the test rendered and starts a new root in the same element.
    remount() {
      act(() => root?.unmount());
      root = createRoot(host!);
    },
  };
}

// A pointer event on `el` at (x, y), inside act: a touch of the primary
// button unless `over` says otherwise.
export function firePointer(el: Element, type: string, x: number, y: number, over: PointerEventInit = {}): void {
  const init = { bubbles: true, cancelable: true, clientX: x, clientY: y, pointerId: 1, pointerType: "touch", button: 0, ...over };
  act(() => void el.dispatchEvent(new PointerEvent(type, init)));
}

// Fake timers and a navigator.vibrate that records its calls, for each test
// of the block that calls this.
export function fakeVibration(): { readonly vibrate: Mock<(pattern: VibratePattern) => boolean> } {
  let vibrate = vi.fn((_: VibratePattern) => true);
  beforeEach(() => {
    vi.useFakeTimers();
    vibrate = vi.fn((_: VibratePattern) => true);
    Object.defineProperty(navigator, "vibrate", { value: vibrate, configurable: true });
  });
  afterEach(() => {
    vi.useRealTimers();
    delete (navigator as { vibrate?: unknown }).vibrate;
  });
  return {
    get vibrate() {
      return vibrate;
    },
  };
}

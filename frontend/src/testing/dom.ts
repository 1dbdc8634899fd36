// A fresh element and React root for each test of a jsdom test file,
// unmounted and removed after it, and the app's shared parts the components
// rendered there find in their context.
import { act, createElement, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, vi, type Mock } from "vitest";
import { AppContext, type AppDeps } from "../page/context";
import { createAppDeps } from "../app/deps";
import { FolderReads } from "../page/folderReads";
import { createAppStore, type AppStore } from "../store/appStore";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// The page's shared parts over `store`, with the sender-logo lookup off (a
// component test reaches no server), and what `over` replaces.
export function testDeps(store: AppStore = createAppStore(null), over: Partial<AppDeps> = {}): AppDeps {
  const deps = { ...createAppDeps(store), ...over };
  if (!over.logos) deps.logos.lookup = () => {};
  return deps;
}

// Folder reads whose server lists no folders: the store keeps the folders a
// test put there.
export function emptyFolderReads(): FolderReads {
  return new FolderReads({ folders: async () => [] } as never);
}

export interface MountPoint {
  readonly host: HTMLDivElement;
  readonly root: Root;
  // Renders `ui` inside act, in the context of `deps` (new ones over a fresh
  // store if none are given), and returns them.
  render(ui: ReactNode, deps?: AppDeps): AppDeps;
  // Unmounts what the test rendered and starts a new root in the same element.
  remount(): void;
}

export function mountPoint(): MountPoint {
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
    render(ui, deps = testDeps()) {
      act(() => root!.render(createElement(AppContext.Provider, { value: deps }, ui)));
      return deps;
    },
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

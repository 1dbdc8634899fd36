// A fresh element and React root for each test of a jsdom test file,
// unmounted and removed after it.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach } from "vitest";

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

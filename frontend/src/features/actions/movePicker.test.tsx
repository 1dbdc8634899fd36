// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useAppState } from "../../page/context";
import { createAppStore, type AppStore } from "../../store/appStore";
import { mountPoint, testDeps } from "../../testing/dom";
import { folder } from "../../testing/fixtures";
import type { MailActions } from "./mailActions";
import { MovePicker, useMovePickerHost } from "./MovePicker";

const dom = mountPoint();
let store: AppStore;
beforeEach(() => {
  vi.useFakeTimers();
  store = createAppStore(null);
  store.select("a1/1/5");
});
afterEach(() => vi.useRealTimers());

// A host whose "Move to…" button shows while a message is selected, beside the list.
function Host() {
  const picker = useMovePickerHost();
  const selected = useAppState((s) => s.view.selected);
  return (
    <div>
      <div className="msg-listbox" tabIndex={0} />
      {selected ? (
        <button id="move" onClick={picker.open}>
          Move to…
        </button>
      ) : null}
      {picker.shown ? <MovePicker keys={["a1/1/5"]} /> : null}
    </div>
  );
}

function mount(opts: { moveTakesTheButton: boolean }) {
  const actions: Partial<MailActions> = {
    openMovePicker: () => store.setMovePicker(true),
    closeMovePicker: () => store.setMovePicker(false),
    moveTargets: () => [folder("a1", 2, "", { name: "Projects" })],
    move: async () => {
      store.setMovePicker(false);
      // The moved message leaves; the next one is shown, or none.
      if (opts.moveTakesTheButton) store.select(null);
      return true;
    },
  };
  dom.render(<Host />, testDeps(store, { actions: { ...testDeps(store).actions, ...actions } as MailActions }));
  const button = document.getElementById("move") as HTMLButtonElement;
  button.focus();
  act(() => button.click());
  act(() => void vi.runOnlyPendingTimers());
  expect(document.activeElement?.classList.contains("move-filter")).toBe(true);
  return button;
}

const target = () => [...document.querySelectorAll<HTMLButtonElement>("button.move-target")].find((b) => b.textContent?.includes("Projects"))!;

describe("the move picker gives the focus back", () => {
  it.each([
    ["a move that leaves the button", "button", false],
    ["a move that takes the button with the message", "list", true],
  ])("%s: the focus goes to the %s", async (_n, where, takes) => {
    mount({ moveTakesTheButton: takes });
    await act(async () => target().click());
    act(() => void vi.runOnlyPendingTimers());
    expect(document.querySelector(".move-picker")).toBeNull();
    expect(document.activeElement).toBe(where === "button" ? document.getElementById("move") : document.querySelector(".msg-listbox"));
  });

  it("Escape closes it and gives the focus back to its button", () => {
    const button = mount({ moveTakesTheButton: false });
    act(() => void document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true })));
    expect(document.querySelector(".move-picker")).toBeNull();
    expect(document.activeElement).toBe(button);
  });
});

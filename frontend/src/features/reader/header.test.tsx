// @vitest-environment jsdom
import { describe, expect, it, vi } from "vitest";
import { createAppStore } from "../../store/appStore";
import { mountPoint, testDeps } from "../../testing/dom";
import { folder, messageDetail, summary } from "../../testing/fixtures";
import { Reader } from "./Reader";

const dom = mountPoint();
const LOGO = "data:image/png;base64,iVBORw0KGgo=";

function show(role: string) {
  const store = createAppStore(null);
  const deps = testDeps(store);
  const lookup = vi.fn();
  deps.logos.lookup = lookup;
  deps.logos.set("heron.example", LOGO);
  store.setFolders("a", [folder("a", 3, role)]);
  const m = summary("a", 3, 5, { from: { name: "Heron Support", address: "help@heron.example" } });
  store.patchEntities([m]);
  store.setDetail(messageDetail(m));
  store.select(m.key);
  dom.render(<Reader />, deps);
  return { avatar: dom.host.querySelector<HTMLElement>(".reader-from-line .avatar")!, lookup };
}

describe("the reader's header", () => {
  it("shows the sender's avatar at 40 px with the sender's logo", () => {
    const { avatar, lookup } = show("inbox");
    expect([avatar.style.width, avatar.style.height, avatar.style.fontSize]).toEqual(["40px", "40px", "14px"]);
    expect(avatar.querySelector("img.logo")?.getAttribute("src")).toBe(LOGO);
    expect(lookup.mock.calls[0]?.[0]).toBe("help@heron.example");
  });

  it("asks for no logo for a message in Junk, as the list does", () => {
    const { avatar, lookup } = show("junk");
    expect(avatar.querySelector("img")).toBeNull();
    expect(avatar.textContent).toBe("HS");
    expect(lookup).not.toHaveBeenCalled();
  });
});

// Where the toasts go beside an open compose sheet: for the desktop sheet's
// sizes in windows from the narrowest desktop layout up, the stack stays
// clear of the sheet; the phone's full-window sheet leaves it above its foot.
import { describe, expect, it } from "vitest";
import { clearOf, clearance, stackBox, type Rect } from "./toastPlace";

// The desktop sheet as its sheet places it: 24 px from the right, 32 px from
// the bottom, at most 640 x 620 px and 48 x 96 px smaller than the window.
function desktopSheet(w: number, h: number) {
  const width = Math.min(640, w - 48);
  const height = Math.min(620, h - 96);
  const right = w - 24;
  const bottom = h - 32;
  return { left: right - width, top: bottom - height, right, bottom };
}

describe("toasts beside a compose sheet", () => {
  it.each([
    [960, 600, "beside"],
    [1280, 800, "beside"],
    [1024, 768, "beside"],
    [768, 600, "above"],
    [800, 900, "above"],
  ])("a %i x %i window: %s the sheet, clear of it", (w, h, where) => {
    const sheet = desktopSheet(w, h);
    const p = clearance(sheet, { left: sheet.left, top: sheet.bottom - 46 }, w, h)!;
    expect(p).toBeDefined();
    if (where === "beside") {
      // The stack's right edge lies left of the sheet, its left edge inside the window.
      const stackRight = w - Number(p.right);
      expect(stackRight).toBeLessThan(sheet.left);
      expect(stackRight - Number(p.maxWidth)).toBeGreaterThanOrEqual(16);
      expect(Number(p.maxWidth)).toBeGreaterThanOrEqual(240);
      expect(p.bottom).toBeUndefined();
    } else {
      // The stack's bottom lies above the sheet and it is cut to the room there.
      const stackBottom = h - Number(p.bottom);
      expect(stackBottom).toBeLessThan(sheet.top);
      expect(stackBottom - Number(p.maxHeight)).toBeGreaterThanOrEqual(0);
      expect(p.overflow).toBe("hidden");
    }
  });

  it("the phone's sheet fills the window: the stack stands above its foot", () => {
    const p = clearance({ left: 0, top: 0 }, { left: 0, top: 800 }, 390, 844)!;
    expect(844 - Number(p.bottom)).toBeLessThan(800);
    expect(p.maxHeight).toBeGreaterThan(0);
  });

  it("without a sheet the stack keeps its corner", () => {
    expect(clearance(null, null, 960, 600)).toBeUndefined();
  });
});

describe("toasts over an open dialog", () => {
  const box = (left: number, top: number, w: number, h: number): Rect => ({ left, top, right: left + w, bottom: top + h });
  // The accounts dialog, centred, min(960, 94 %) x min(720, 88 %): its head's
  // tabs and close button, the account list down its left side, the form's
  // fields and, at its foot, Test connection, Cancel and Save.
  function accountsControls(w: number, h: number): Rect[] {
    const dw = Math.min(960, w * 0.94);
    const dh = Math.min(720, h * 0.88);
    const x = (w - dw) / 2;
    const y = (h - dh) / 2;
    const out = [box(x + 16, y + 10, 160, 30), box(x + dw - 48, y + 10, 32, 30)];
    for (let i = 0; i < 6; i++) out.push(box(x + 8, y + 60 + i * 48, 240, 40));
    for (let i = 0; i < 8; i++) out.push(box(x + 280, y + 70 + i * 52, dw - 310, 32));
    out.push(box(x + 280, y + dh - 52, 140, 32), box(x + dw - 200, y + dh - 52, 80, 32), box(x + dw - 110, y + dh - 52, 90, 32));
    return out;
  }
  // A sticky error toast of one line with its action and dismiss buttons.
  const stack = { width: 420, height: 56 };

  it.each([
    [1280, 800],
    [960, 600],
  ])("a %i x %i window: the stack meets none of the accounts dialog's controls", (w, h) => {
    const controls = accountsControls(w, h);
    const save = controls[controls.length - 1];
    const meets = (a: Rect, b: Rect) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    // In its usual corner it would lie over Save.
    expect(meets(stackBox(undefined, stack, w, h), save)).toBe(true);
    const p = clearOf(controls, undefined, stack, w, h);
    const at = stackBox(p, stack, w, h);
    expect(controls.filter((c) => meets(c, at))).toEqual([]);
    expect(at.left).toBeGreaterThanOrEqual(0);
    expect(at.right).toBeLessThanOrEqual(w);
    expect(at.top).toBeGreaterThanOrEqual(0);
    expect(at.bottom).toBeLessThanOrEqual(h);
  });

  it("with no dialog open the stack keeps the place it was given", () => {
    const beside = { right: 700, maxWidth: 400 };
    expect(clearOf([], beside, stack, 1280, 800)).toBe(beside);
    expect(clearOf([], undefined, stack, 1280, 800)).toBeUndefined();
  });
});

// Where the toasts go beside an open compose sheet: for the desktop sheet's
// sizes in windows from the narrowest desktop layout up, the stack stays
// clear of the sheet; the phone's full-window sheet leaves it above its foot.
import { describe, expect, it } from "vitest";
import { clearance } from "./toastPlace";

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

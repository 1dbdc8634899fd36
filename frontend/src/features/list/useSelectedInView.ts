// Bringing the selected row into view when the selection changes. Only that
// change scrolls: the rows and sizes are read as they are at that moment,
// from what the list knows (the latest position read in a frame and the
// observed viewport), so a selection never forces a layout of the page.
import { useEffect, useLayoutEffect, useRef } from "react";
import type { MessageKey } from "../../store/keys";
import type { ListScroll } from "./listScroll";
import { HEADER_HEIGHT, ROW_HEIGHT, scrollIntoView, type SectionLayout } from "./virtual";

export function useSelectedInView(selected: MessageKey | null, scroll: ListScroll, layout: SectionLayout | null, rows: MessageKey[]): void {
  const placement = useRef({ layout, rows });
  useLayoutEffect(() => {
    placement.current = { layout, rows };
  });
  useEffect(() => {
    if (!selected) return;
    const { layout, rows } = placement.current;
    const top = scroll.seenTop;
    const height = scroll.height();
    let target: number | null = null;
    if (layout) {
      const item = layout.rowItem.get(selected);
      if (item === undefined) return;
      const it = layout.items[item];
      const prev = layout.items[item - 1];
      if (prev && prev.kind === "header") target = scrollIntoView(prev.top, it.top + ROW_HEIGHT, top, height);
      else target = scrollIntoView(it.top, it.top + ROW_HEIGHT, top, height, HEADER_HEIGHT);
    } else {
      const i = rows.indexOf(selected);
      if (i < 0) return;
      target = scrollIntoView(i * ROW_HEIGHT, (i + 1) * ROW_HEIGHT, top, height);
    }
    if (target !== null) scroll.scrollTo(target);
  }, [selected, scroll]);
}

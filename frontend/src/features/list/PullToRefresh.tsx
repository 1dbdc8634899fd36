// Pulling the list down from its top refreshes it. The list is shifted by
// writing the scroller's transform; only the indicator re-renders.
import { useEffect, useRef, useState, type RefObject } from "react";
import { Icon, Spinner } from "../../layout/Icon";
import { PULL_TRIGGER, REFRESH_SHOWN_MS, decideAxis, pullLabel, pullOffset, pullOpacity, type Axis } from "../common/gestures";
import { closeOpenTray } from "../common/swipe";

export function PullToRefresh({
  scroller,
  enabled,
  onRefresh,
}: {
  scroller: RefObject<HTMLElement | null>;
  enabled: boolean;
  onRefresh: () => void;
}) {
  const [offset, setOffset] = useState(0);
  const [refreshing, setRefreshing] = useState(false);
  const refresh = useRef(onRefresh);
  refresh.current = onRefresh;

  useEffect(() => {
    const el = scroller.current;
    if (!el || !enabled) return;
    let startY: number | null = null;
    let startX = 0;
    // A mostly horizontal move is a row's swipe, never a pull.
    let axis: Axis = "undecided";
    let current = 0;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const shift = (n: number) => {
      current = n;
      el.style.transform = n ? `translateY(${n}px)` : "";
      el.style.transition = n ? "none" : "transform 0.2s ease";
      setOffset(n);
    };
    const start = (e: TouchEvent) => {
      startY = e.touches.length === 1 && el.scrollTop <= 0 ? e.touches[0].clientY : null;
      startX = e.touches[0]?.clientX ?? 0;
      axis = "undecided";
    };
    const move = (e: TouchEvent) => {
      if (startY === null) return;
      if (el.scrollTop > 0 || e.touches.length !== 1) {
        startY = null;
        shift(0);
        return;
      }
      const t = e.touches[0];
      if (axis === "undecided") axis = decideAxis(t.clientX - startX, t.clientY - startY);
      if (axis === "undecided") return;
      if (axis === "horizontal") {
        startY = null;
        return;
      }
      const n = pullOffset(t.clientY - startY);
      if (n !== current) shift(n);
      if (n > 0) closeOpenTray();
    };
    const end = () => {
      if (startY === null && current === 0) return;
      startY = null;
      const pulled = current;
      shift(0);
      if (pulled >= PULL_TRIGGER) {
        setRefreshing(true);
        refresh.current();
        if (timer) clearTimeout(timer);
        timer = setTimeout(() => {
          timer = null;
          setRefreshing(false);
        }, REFRESH_SHOWN_MS);
      }
    };
    const cancel = () => {
      startY = null;
      shift(0);
    };
    el.addEventListener("touchstart", start, { passive: true });
    el.addEventListener("touchmove", move, { passive: true });
    el.addEventListener("touchend", end);
    el.addEventListener("touchcancel", cancel);
    return () => {
      el.removeEventListener("touchstart", start);
      el.removeEventListener("touchmove", move);
      el.removeEventListener("touchend", end);
      el.removeEventListener("touchcancel", cancel);
      if (timer) clearTimeout(timer);
      el.style.transform = "";
      setRefreshing(false);
      setOffset(0);
    };
  }, [scroller, enabled]);

  if (refreshing) {
    return (
      <div className="pull-indicator refreshing" role="status">
        <Spinner /> Refreshing…
      </div>
    );
  }
  if (offset <= 0) return null;
  return (
    <div className="pull-indicator" style={{ opacity: pullOpacity(offset), height: offset }}>
      <Icon name="refresh" /> {pullLabel(offset)}
    </div>
  );
}

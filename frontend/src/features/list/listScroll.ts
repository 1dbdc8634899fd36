// The message list's scroll engine: follows the scroll container outside
// React and tells the rows when the window of rows they draw has to move.
//
// The position is read once per animation frame after scroll events. The
// drawn position (a small store the rows read) follows it only when the
// window moves - for a flat list when the first visible row changes or the
// end comes near, for rows grouped by folder when the window's items or the
// pinned section change - and then the rows are drawn synchronously in that
// frame, so the frame paints rows at the new position. A move within the
// window draws nothing; the pinned header's offset is written straight to
// its element. The viewport's height comes from a resize observer, so
// nothing here reads the layout outside the frame's one read of the position.
import { flushSync } from "react-dom";
import { createStore, type Store } from "../../store/createStore";
import { closeOpenTray } from "../common/swipe";
import { FALLBACK_VIEWPORT, isNearEnd } from "./virtual";

export interface DrawnView {
  // The position the rows are drawn for; up to a row behind the latest one.
  top: number;
  // The viewport's height (600 px while the container reads 0).
  height: number;
}

// What the engine needs of the drawn rows, set by them after each render.
export interface RowsShape {
  rows: number;
  total: number;
  // Which window a position draws: positions with the same value draw the same rows.
  windowAt: (top: number, nearEnd: boolean) => string;
  // The end came near (asked at most once per list and row count).
  onNearEnd: (() => void) | null;
  // Called in each frame with the position read, for what follows it
  // without a render (the pinned header).
  onFrame: ((top: number) => void) | null;
}

const NO_ROWS: RowsShape = { rows: 0, total: 0, windowAt: () => "", onNearEnd: null, onFrame: null };

export class ListScroll {
  readonly drawn: Store<DrawnView> = createStore<DrawnView>({ top: 0, height: FALLBACK_VIEWPORT });
  // The position last read in a frame (or written by scrollTo).
  seenTop = 0;
  private shape: RowsShape = NO_ROWS;
  private el: HTMLElement | null = null;
  private frame = 0;
  // One page asked for per arrival at the end: the list and row count it was asked at.
  private askedAt = "";

  // Follows a scroll container until the returned function is called.
  attach(el: HTMLElement): () => void {
    this.el = el;
    const measure = () => this.drawn.setState({ height: el.clientHeight || FALLBACK_VIEWPORT });
    measure();
    const ro = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    ro?.observe(el);
    const onScroll = () => {
      closeOpenTray();
      if (this.frame) return;
      this.frame = requestAnimationFrame(() => {
        this.frame = 0;
        this.onFrame(el.scrollTop);
      });
    };
    el.addEventListener("scroll", onScroll, { passive: true });
    return () => {
      el.removeEventListener("scroll", onScroll);
      ro?.disconnect();
      if (this.frame) cancelAnimationFrame(this.frame);
      this.frame = 0;
      if (this.el === el) this.el = null;
    };
  }

  // The rows as drawn; set after each render of them (and NO_ROWS when they go).
  setShape(shape: RowsShape | null) {
    this.shape = shape ?? NO_ROWS;
  }

  height(): number {
    return this.drawn.getState().height;
  }

  nearEnd(top = this.seenTop): boolean {
    return isNearEnd(this.shape.rows, top, this.height(), this.shape.total);
  }

  // Asks for the next page once per arrival at the end of a list of this
  // many rows; leaving the end makes the next arrival a new one.
  askForMore(list: string, rows: number, ask: () => void) {
    const at = list + "#" + rows;
    if (this.askedAt === at) return;
    this.askedAt = at;
    ask();
  }

  leftEnd() {
    this.askedAt = "";
  }

  // Scrolls to a position at once and draws the rows there (a write of the
  // position, no read of the layout).
  scrollTo(top: number) {
    if (this.el) this.el.scrollTop = top;
    this.seenTop = top;
    this.drawn.setState({ top });
  }

  // The frame's one read of the position; nothing is written before it, so
  // it finds the layout clean.
  private onFrame(top: number) {
    this.seenTop = top;
    const s = this.shape;
    const near = this.nearEnd(top);
    const drawn = this.drawn.getState();
    if (s === NO_ROWS) {
      // No rows to draw (a folder loading or empty), but the position moved:
      // the browser brings it back when the content shrinks. The rows that
      // come next are drawn for where the container is, not for where the
      // last list was left.
      if (drawn.top !== top) this.drawn.setState({ top });
    } else if (s.windowAt(top, near) !== s.windowAt(drawn.top, this.nearEnd(drawn.top))) {
      flushSync(() => this.drawn.setState({ top }));
    }
    this.shape.onFrame?.(top);
    // Ask for the next page in this frame: after the render its effect
    // would ask a frame or two later (it still asks when rows change).
    if (near) this.shape.onNearEnd?.();
  }
}

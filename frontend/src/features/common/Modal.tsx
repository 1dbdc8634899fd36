// The one modal layer every dialog sits on: a backdrop and the dialog
// element. While it is the topmost modal its keys are caught at the window
// before every other handler: Escape dismisses it, Tab and Shift+Tab cycle
// through its enabled controls, and the auto-repeat of a held Enter or Space
// (typically the key that opened it) neither presses its buttons nor submits
// it. The focus stays inside: when the focused control is disabled or removed
// it moves to the dialog's keep-focus target; on closing it goes back to the
// element that held it before opening.
import { useLayoutEffect, useRef, type FormEvent, type HTMLAttributes, type ReactNode, type RefObject } from "react";
import { canTakeFocus } from "./focusable";
import { restoreFocus } from "./focusBack";

export interface ModalProps {
  role?: "dialog" | "alertdialog";
  // Classes of the backdrop and of the dialog element.
  backdropClassName: string;
  className: string;
  label?: string;
  labelledBy?: string;
  describedBy?: string;
  busy?: boolean;
  // Escape and a press on the backdrop itself ("click": a click on it).
  onDismiss: () => void;
  backdropDismiss?: "press" | "click";
  // Takes the focus on opening (else the dialog itself, unless a control in
  // it already took it); also where a lost focus goes while it can take it.
  initialFocus?: () => HTMLElement | null | undefined;
  // Where a focus lost inside goes first (else as above).
  keepFocus?: () => HTMLElement | null | undefined;
  // The elements to give the focus to on closing, in order of preference;
  // the default is the element that held it before opening.
  focusOnClose?: (opener: HTMLElement | null) => (HTMLElement | null | undefined)[];
  // Keys the modal leaves alone, seen first at the window while topmost.
  onKey?: (e: KeyboardEvent, dialog: HTMLElement) => void;
  // Makes the dialog element a form.
  onSubmit?: (e: FormEvent<HTMLFormElement>) => void;
  backdropProps?: HTMLAttributes<HTMLDivElement>;
  dialogRef?: RefObject<HTMLElement | null>;
  children: ReactNode;
}

// Open modals, oldest first; only the last one handles keys and keeps the focus.
const open: object[] = [];

export { canTakeFocus };

const CANDIDATES = "button, [href], input, select, textarea, [tabindex]";

// The controls Tab visits inside `root`, in document order: enabled, not
// hidden, not taken out of the tab order; of each radio group only its
// checked radio (the first one while none is checked).
export function tabStops(root: HTMLElement): HTMLElement[] {
  const all = [...root.querySelectorAll<HTMLElement>(CANDIDATES)].filter(
    (el) =>
      el.tabIndex >= 0 &&
      canTakeFocus(el) &&
      el.getAttribute("aria-hidden") !== "true" &&
      !el.closest("[hidden]") &&
      !(el instanceof HTMLInputElement && el.type === "hidden"),
  );
  const radio = (el: HTMLElement): el is HTMLInputElement => el instanceof HTMLInputElement && el.type === "radio" && !!el.name;
  const groupStop = new Map<string, HTMLInputElement>();
  for (const el of all) {
    if (!radio(el)) continue;
    const cur = groupStop.get(el.name);
    if (!cur || (!cur.checked && el.checked)) groupStop.set(el.name, el);
  }
  return all.filter((el) => !radio(el) || groupStop.get(el.name) === el);
}

function isTextEntry(el: Element | null): boolean {
  if (el instanceof HTMLTextAreaElement) return true;
  if (el instanceof HTMLElement && el.isContentEditable) return true;
  return el instanceof HTMLInputElement && !["button", "checkbox", "radio", "reset", "submit", "image", "file", "color", "range"].includes(el.type);
}

// A repeat of a held key that would press, click or submit something.
function isRepeatPress(e: KeyboardEvent): boolean {
  if (!e.repeat) return false;
  const at = document.activeElement;
  if (e.key === "Enter") return !(at instanceof HTMLTextAreaElement) && !(at instanceof HTMLElement && at.isContentEditable);
  if (e.key === " ") return !isTextEntry(at);
  return false;
}

// When the focused control inside `root` is disabled or removed, the browser
// drops the focus to the page body, where no key of the dialog or sheet
// reaches it any more: while `when` holds, such a lost focus goes to the
// first of `targets` that can take it. Focus moved elsewhere is left alone.
// A change seen while the focus is on its way between two controls (a
// click's press blurs the field it leaves before the focus lands where the
// press went, and the blur's own handlers may change the dialog meanwhile)
// is judged once that task has ended: only a focus still lost then is given a
// target, so the press's own focus is never taken from it.
// Returns the function that stops watching.
export function keepFocusIn(root: HTMLElement, when: () => boolean, targets: () => (HTMLElement | null | undefined)[]): () => void {
  const lost = () => {
    const a = document.activeElement;
    return !a || a === document.body || (root.contains(a) && !canTakeFocus(a));
  };
  let later: ReturnType<typeof setTimeout> | null = null;
  const check = () => {
    if (later !== null || !when() || !lost()) return;
    later = setTimeout(() => {
      later = null;
      if (when() && lost()) targets().find(canTakeFocus)?.focus();
    }, 0);
  };
  const watch = new MutationObserver(check);
  watch.observe(root, { subtree: true, childList: true, attributes: true, attributeFilter: ["disabled", "inert", "hidden"] });
  return () => {
    watch.disconnect();
    if (later !== null) clearTimeout(later);
  };
}

export function Modal(p: ModalProps) {
  const dialog = useRef<HTMLElement | null>(null);
  const latest = useRef(p);
  latest.current = p;
  // Read while rendering the first time: by the time effects run, a control
  // of the dialog may have taken the focus already.
  const opener = useRef<HTMLElement | null | undefined>(undefined);
  if (opener.current === undefined) {
    const a = typeof document !== "undefined" ? document.activeElement : null;
    opener.current = a instanceof HTMLElement && a !== document.body ? a : null;
  }

  useLayoutEffect(() => {
    const me = {};
    open.push(me);
    const root = dialog.current!;
    const top = () => open[open.length - 1] === me;
    const first = latest.current.initialFocus?.();
    if (canTakeFocus(first)) first.focus();
    else if (!root.contains(document.activeElement)) root.focus();

    const watch = keepFocusIn(root, top, () => [latest.current.keepFocus?.(), latest.current.initialFocus?.(), root]);

    // Enter presses seen while open: a keypress without its keydown belongs
    // to a key pressed before the dialog opened.
    let enterDown = false;
    const onKeyDown = (e: KeyboardEvent) => {
      if (!top() || e.isComposing) return;
      if (isRepeatPress(e)) {
        e.preventDefault();
        e.stopImmediatePropagation();
        return;
      }
      if (e.key === "Enter") enterDown = true;
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopImmediatePropagation();
        latest.current.onDismiss();
        return;
      }
      latest.current.onKey?.(e, root);
      if (e.defaultPrevented) return;
      if (e.key === "Tab") {
        e.preventDefault();
        e.stopImmediatePropagation();
        const stops = tabStops(root);
        if (stops.length === 0) {
          root.focus();
          return;
        }
        const at = stops.indexOf(document.activeElement as HTMLElement);
        const next = e.shiftKey ? (at <= 0 ? stops.length - 1 : at - 1) : at < 0 || at === stops.length - 1 ? 0 : at + 1;
        stops[next].focus();
      }
    };
    const onKeyPress = (e: KeyboardEvent) => {
      if (!top() || e.key !== "Enter" || enterDown) return;
      e.preventDefault();
      e.stopImmediatePropagation();
    };
    const onKeyUp = (e: KeyboardEvent) => {
      if (e.key === "Enter") enterDown = false;
    };
    window.addEventListener("keydown", onKeyDown, true);
    window.addEventListener("keypress", onKeyPress, true);
    window.addEventListener("keyup", onKeyUp, true);
    return () => {
      watch();
      window.removeEventListener("keydown", onKeyDown, true);
      window.removeEventListener("keypress", onKeyPress, true);
      window.removeEventListener("keyup", onKeyUp, true);
      open.splice(open.indexOf(me), 1);
      restoreFocus(root, () => latest.current.focusOnClose?.(opener.current ?? null) ?? [opener.current]);
    };
  }, []);

  const setRef = (el: HTMLElement | null) => {
    dialog.current = el;
    if (p.dialogRef) (p.dialogRef as { current: HTMLElement | null }).current = el;
  };
  const attrs = {
    className: p.className,
    role: p.role ?? "dialog",
    "aria-modal": true,
    "aria-label": p.label,
    "aria-labelledby": p.labelledBy,
    "aria-describedby": p.describedBy,
    "aria-busy": p.busy || undefined,
    tabIndex: -1,
  };
  const dismissOnClick = p.backdropDismiss === "click";
  return (
    <div
      {...p.backdropProps}
      className={p.backdropClassName}
      onPointerDown={(e) => {
        p.backdropProps?.onPointerDown?.(e);
        if (!dismissOnClick && e.target === e.currentTarget) p.onDismiss();
      }}
      onClick={(e) => {
        p.backdropProps?.onClick?.(e);
        if (dismissOnClick && e.target === e.currentTarget) p.onDismiss();
      }}
    >
      {p.onSubmit ? (
        <form ref={setRef} {...attrs} onSubmit={p.onSubmit}>
          {p.children}
        </form>
      ) : (
        <div ref={setRef} {...attrs}>
          {p.children}
        </div>
      )}
    </div>
  );
}

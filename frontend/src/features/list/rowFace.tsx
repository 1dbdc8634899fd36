// The texts and marks of a message row (sender, date, subject, marks,
// snippet): a fixed set of elements, rendered once per row element, that
// the row writes its message into after each render.
//
// Scrolling hands a row element a new message in nearly every frame. What
// React would do for that (compare a dozen elements, mount and remove the
// mark icons) costs several times what the few writes below cost, so the
// face is one constant element, never compared again, and `paintFace`
// changes only what differs from what the face shows.
import type { ReactElement } from "react";
import type { MessageSummary } from "../../generated/models";
import { displayName } from "../../lib/format";
import { Icon } from "../../layout/Icon";
import { rowDate } from "./rowDate";

function face(phone: boolean): ReactElement {
  return (
    <div className="row-main">
      <div className="row-line1">
        <span className="row-sender" />
        <span className="row-date" />
      </div>
      <div className="row-line2">
        <span className="row-subject" />
        <Icon name="reply" title="Replied" className="row-mark" />
        <Icon name="forward" title="Forwarded" className="row-mark" />
        <Icon name="attachment" title="Has attachments" className="row-mark" />
      </div>
      <div className="row-line3">
        <span className="row-snippet" />
        {phone ? (
          <span className="row-star on" role="img" aria-label="Starred">
            <Icon name="starFilled" />
          </span>
        ) : (
          <span className="row-star-slot" />
        )}
      </div>
    </div>
  );
}

// One element for every row of a kind: React compares the same element
// with itself and leaves the face alone.
export const DESKTOP_FACE = face(false);
export const PHONE_FACE = face(true);

interface FaceParts {
  main: Element;
  sender: HTMLElement;
  // The texts' own nodes: changing a text node's data is cheaper than
  // replacing an element's contents.
  senderText: Text;
  date: Text;
  subject: Text;
  snippet: Text;
  // Replied, forwarded, has attachments.
  marks: HTMLElement[];
  star: HTMLElement | null;
  draftMark: HTMLElement | null;
  // What the face shows now; null before its first paint.
  shown: { sender: string; draft: boolean; date: string; subject: string; snippet: string; marks: boolean[]; star: boolean } | null;
}

const parts = new WeakMap<Element, FaceParts>();

function partsOf(main: Element): FaceParts {
  let p = parts.get(main);
  if (!p) {
    const q = (sel: string) => main.querySelector<HTMLElement>(sel)!;
    const text = (sel: string) => {
      const t = document.createTextNode("");
      q(sel).replaceChildren(t);
      return t;
    };
    p = {
      main,
      sender: q(".row-sender"),
      senderText: text(".row-sender"),
      date: text(".row-date"),
      subject: text(".row-subject"),
      snippet: text(".row-snippet"),
      marks: [...main.querySelectorAll<HTMLElement>(".row-mark")],
      star: main.querySelector<HTMLElement>(".row-star"),
      draftMark: null,
      shown: null,
    };
    parts.set(main, p);
  }
  return p;
}

function show(el: HTMLElement, on: boolean) {
  el.style.display = on ? "" : "none";
}

// Writes a message into the face found in `row` (a row element holding
// DESKTOP_FACE or PHONE_FACE); only what changed is written.
export function paintFace(row: Element, m: MessageSummary) {
  const main = row.querySelector(".row-main");
  if (!main) return;
  const p = partsOf(main);
  const was = p.shown;
  const now = {
    sender: m.draft ? "" : displayName(m.from),
    draft: m.draft,
    date: rowDate(m),
    subject: m.subject || "(no subject)",
    snippet: m.snippet,
    marks: [m.answered, m.forwarded, m.hasAttachments],
    star: m.flagged,
  };
  if (!was || was.draft !== now.draft || was.sender !== now.sender) {
    if (now.draft) {
      if (!p.draftMark) {
        p.draftMark = document.createElement("em");
        p.draftMark.className = "draft-mark";
        p.draftMark.textContent = "Draft";
      }
      p.sender.replaceChildren(p.draftMark);
    } else {
      p.senderText.data = now.sender;
      if (p.sender.firstChild !== p.senderText) p.sender.replaceChildren(p.senderText);
    }
  }
  if (!was || was.date !== now.date) p.date.data = now.date;
  if (!was || was.subject !== now.subject) p.subject.data = now.subject;
  if (!was || was.snippet !== now.snippet) p.snippet.data = now.snippet;
  now.marks.forEach((on, i) => {
    if (!was || was.marks[i] !== on) show(p.marks[i], on);
  });
  if (p.star && (!was || was.star !== now.star)) show(p.star, now.star);
  p.shown = now;
}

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
  const first = p.shown === null;
  // What the face shows, changed in place (a draw leaves nothing behind).
  const was = (p.shown ??= { sender: "", draft: false, date: "", subject: "", snippet: "", marks: [false, false, false], star: false });
  const sender = m.draft ? "" : displayName(m.from);
  if (first || was.draft !== m.draft || was.sender !== sender) {
    if (m.draft) {
      if (!p.draftMark) {
        p.draftMark = document.createElement("em");
        p.draftMark.className = "draft-mark";
        p.draftMark.textContent = "Draft";
      }
      p.sender.replaceChildren(p.draftMark);
    } else {
      p.senderText.data = sender;
      if (p.sender.firstChild !== p.senderText) p.sender.replaceChildren(p.senderText);
    }
    was.draft = m.draft;
    was.sender = sender;
  }
  const date = rowDate(m);
  if (first || was.date !== date) p.date.data = was.date = date;
  const subject = m.subject || "(no subject)";
  if (first || was.subject !== subject) p.subject.data = was.subject = subject;
  if (first || was.snippet !== m.snippet) p.snippet.data = was.snippet = m.snippet;
  const marks = was.marks;
  if (first || marks[0] !== m.answered) show(p.marks[0], (marks[0] = m.answered));
  if (first || marks[1] !== m.forwarded) show(p.marks[1], (marks[1] = m.forwarded));
  if (first || marks[2] !== m.hasAttachments) show(p.marks[2], (marks[2] = m.hasAttachments));
  if (p.star && (first || was.star !== m.flagged)) show(p.star, (was.star = m.flagged));
}

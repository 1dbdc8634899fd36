// The compose sheets: the open one over the interface and a tray of the
// others. Sending sheets are not shown.
import { useEffect, useLayoutEffect, useMemo, useRef, type KeyboardEvent } from "react";
import { useApp, useAppState } from "../../page/context";
import type { Account, ComposeRequest } from "../../generated/models";
import { Icon, Spinner } from "../../layout/Icon";
import { shallowEqual } from "../../store/createStore";
import { accountsInOrder } from "../../store/selectors";
import { ConfirmDialog } from "../common/ConfirmDialog";
import { focusHolder, messageListFocus, restoreFocus } from "../common/focusBack";
import { keepFocusIn } from "../common/Modal";
import { AttachmentsList } from "./AttachmentsList";
import { createComposer, isSending, runAutosave, sendFailed, sheetTitle, type Composer, type Sheet } from "./composer";
import { RecipientsField } from "./RecipientsField";
import { keepTabOffCovered } from "./uncovered";
import { keepSheets } from "./sheetBackup";
import "./compose.css";

function accountLabel(a: Account): string {
  return a.displayName ? `${a.displayName} <${a.email}>` : a.email;
}

function isMac(os: string | undefined): boolean {
  return os === "darwin" || os === "macos" || os === "ios";
}

function SheetView({ sheet, composer, mobile }: { sheet: Sheet; composer: Composer; mobile: boolean }) {
  const { store } = useApp();
  const accounts = useAppState(accountsInOrder, shallowEqual);
  const platform = useAppState((s) => s.platform);
  const req = sheet.request;
  const errors = sheet.fieldErrors ?? {};
  const body = useRef<HTMLTextAreaElement>(null);
  const root = useRef<HTMLDivElement>(null);
  const heading = useRef<HTMLHeadingElement>(null);
  const selectable = accounts.filter((a) => a.enabled || a.id === req.accountId);
  const title = sheetTitle(req);
  const [showCc, showBcc] = [req.cc.length > 0 || !!sheet.showCc, req.bcc.length > 0 || !!sheet.showBcc];
  // Replies and forwards answer from the account the message came to; a
  // draft stays in the account it was saved in (its saves replace it there).
  const answering = req.mode === "reply" || req.mode === "replyAll" || req.mode === "forward";
  const locked = (answering || req.mode === "draft") && !!req.accountId;

  // Opening: a sheet without an account takes the first selectable one. It
  // looks again when the sheet or the number of selectable accounts changes,
  // with the request and the accounts as they are then.
  const opening = useRef({ req, selectable });
  opening.current = { req, selectable };
  useEffect(() => {
    const { req, selectable } = opening.current;
    if (req.accountId || selectable.length === 0) return;
    const a = selectable[0];
    store.updateSheet(sheet.id, { request: { ...req, accountId: a.id, from: { name: a.displayName, address: a.email } } });
  }, [sheet.id, selectable.length, store]);
  useEffect(() => {
    const el = body.current;
    if (el && (req.mode === "reply" || req.mode === "replyAll" || req.mode === "forward")) {
      el.focus();
      el.setSelectionRange(0, 0);
      el.scrollTop = 0;
    } else if (el && req.mode === "draft" && opening.current.req.to.length > 0) {
      // A draft goes on where its text ends.
      el.focus();
      el.setSelectionRange(el.value.length, el.value.length);
    }
    // Typed recipients go into the request when the sheet goes away.
    return () => composer.commitPending(sheet.id);
  }, [sheet.id, req.mode, composer]);

  // A sheet shown again (from the tray, or after a failed send) finds the
  // focus on the page body: it takes it on its title, so its keys work. A
  // focused control of the sheet that is disabled or removed (Send while it
  // starts) hands the focus to the title as well.
  // What held the focus as this sheet was shown (the reply button, the
  // list), read while rendering it first, before a field of it takes it.
  const opener = useRef<{ sheet: string; el: HTMLElement | null } | null>(null);
  if (opener.current?.sheet !== sheet.id) opener.current = { sheet: sheet.id, el: focusHolder(root.current) };
  useLayoutEffect(() => {
    const el = root.current!;
    const a = document.activeElement;
    if (!a || a === document.body) heading.current?.focus();
    let inside = el.contains(document.activeElement);
    const track = (e: FocusEvent) => {
      inside = el.contains(e.target as Node);
    };
    document.addEventListener("focusin", track, true);
    const stop = keepFocusIn(el, () => inside, () => [heading.current]);
    const back = opener.current?.el;
    return () => {
      stop();
      document.removeEventListener("focusin", track, true);
      // The sheet goes (sent, minimised, closed): the focus goes back to
      // where it was before it, or to the list when that is gone.
      restoreFocus(el, () => [back, messageListFocus()]);
    };
  }, [sheet.id]);

  // The desktop sheet floats over the page: Tab skips what lies under it.
  useEffect(() => (mobile ? undefined : keepTabOffCovered(root.current!)), [mobile]);

  const edit = (patch: Partial<ComposeRequest>, field?: "from" | "to" | "cc" | "bcc" | "subject" | "attachments") =>
    composer.edit(sheet.id, patch, field ? [field] : []);
  const onKey = (e: KeyboardEvent) => {
    if (sheet.confirmDiscard) return;
    const mod = e.metaKey || e.ctrlKey;
    if (mod && e.key === "Enter") {
      e.preventDefault();
      void composer.send(sheet.id);
    } else if (mod && (e.key === "s" || e.key === "S")) {
      e.preventDefault();
      void composer.saveDraft(sheet.id);
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      composer.minimise(sheet.id);
    }
  };
  const failed = sendFailed(sheet);
  const send = () => void composer.send(sheet.id);
  return (
    <div
      className={"compose-sheet" + (mobile ? " mobile" : "")}
      role="dialog"
      aria-label={title}
      aria-modal={mobile ? true : undefined}
      onKeyDown={onKey}
      ref={root}
    >
      <header className="compose-head">
        <h2 className="compose-title" ref={heading} tabIndex={-1}>
          {title}
        </h2>
        {sheet.dirty ? <span className="compose-edited">Edited</span> : null}
        {sheet.saving ? (
          <span className="compose-saving">
            <Spinner /> Saving draft
          </span>
        ) : null}
        <span className="compose-fill" />
        {mobile ? (
          <button type="button" className="btn primary" disabled={!!sheet.starting || !req.accountId} onClick={send}>
            {sheet.starting ? <Spinner /> : null} {sheet.starting ? "Sending" : "Send"}
          </button>
        ) : null}
        <button type="button" className="btn icon" title="Minimise (Esc)" aria-label="Minimise" onClick={() => composer.minimise(sheet.id)}>
          <Icon name="minimize" />
        </button>
        <button type="button" className="btn icon" title="Discard" aria-label="Discard" onClick={() => composer.requestDiscard(sheet.id)}>
          <Icon name="close" />
        </button>
      </header>
      {failed && sheet.error ? (
        <div className="compose-banner" role="alert">
          <span>Not sent: {sheet.error.message}</span>
          <button type="button" className="btn" disabled={!!sheet.starting} onClick={send}>
            Retry
          </button>
        </div>
      ) : sheet.banner ? (
        <div className="compose-banner" role="alert">
          <span>{sheet.banner}</span>
        </div>
      ) : null}
      <div className="compose-fields">
        <div className={"compose-row" + (errors.from ? " has-error" : "")}>
          <label className="compose-label" htmlFor={"from-" + sheet.id}>
            From
          </label>
          <select
            id={"from-" + sheet.id}
            value={req.accountId}
            disabled={locked}
            title={
              !locked ? undefined : answering ? "Replies and forwards are sent from the account the message arrived in" : "A draft is sent from the account it was saved in"
            }
            onChange={(e) => {
              const a = selectable.find((x) => x.id === e.target.value);
              if (a) edit({ accountId: a.id, from: { name: a.displayName, address: a.email } }, "from");
            }}
          >
            {!req.accountId ? <option value="">Choose an account…</option> : null}
            {selectable.map((a) => (
              <option key={a.id} value={a.id}>
                {accountLabel(a)}
              </option>
            ))}
          </select>
          {locked ? (
            <span className="compose-note">
              <Icon name="info" /> {answering ? "Sent from the account this message arrived in" : "Sent from the account this draft was saved in"}
            </span>
          ) : null}
          {errors.from ? <p className="field-error compose-field-error">{errors.from}</p> : null}
        </div>
        <RecipientsField
          sheetId={sheet.id}
          field="to"
          label="To"
          list={req.to}
          onChange={(to) => edit({ to }, "to")}
          error={errors.to}
          autoFocus={(req.mode === "new" || req.mode === "draft") && req.to.length === 0}
          pending={composer.pending}
         
          trailing={
            <span className="cc-links">
              {!showCc ? (
                <button type="button" className="compose-link-btn" onClick={() => store.updateSheet(sheet.id, { showCc: true })}>
                  Cc
                </button>
              ) : null}
              {!showBcc ? (
                <button type="button" className="compose-link-btn" onClick={() => store.updateSheet(sheet.id, { showBcc: true })}>
                  Bcc
                </button>
              ) : null}
            </span>
          }
        />
        {showCc ? (
          <RecipientsField sheetId={sheet.id} field="cc" label="Cc" list={req.cc} onChange={(cc) => edit({ cc }, "cc")} error={errors.cc} pending={composer.pending} />
        ) : null}
        {showBcc ? (
          <RecipientsField sheetId={sheet.id} field="bcc" label="Bcc" list={req.bcc} onChange={(bcc) => edit({ bcc }, "bcc")} error={errors.bcc} pending={composer.pending} />
        ) : null}
        <div className={"compose-row" + (errors.subject ? " has-error" : "")}>
          <label className="compose-label" htmlFor={"subject-" + sheet.id}>
            Subject
          </label>
          <input
            id={"subject-" + sheet.id}
            className="compose-subject"
            value={req.subject}
            onChange={(e) => edit({ subject: e.target.value.replace(/[\r\n]+/g, " ") }, "subject")}
            onPaste={(e) => {
              // A single-line input would drop pasted line breaks; each run becomes one space.
              const text = e.clipboardData.getData("text");
              if (!/[\r\n]/.test(text)) return;
              e.preventDefault();
              const el = e.currentTarget;
              const start = el.selectionStart ?? el.value.length;
              const end = el.selectionEnd ?? start;
              const clean = text.replace(/[\r\n]+/g, " ");
              edit({ subject: el.value.slice(0, start) + clean + el.value.slice(end) }, "subject");
            }}
          />
          {errors.subject ? <p className="field-error compose-field-error">{errors.subject}</p> : null}
        </div>
        <textarea
          ref={body}
          className="compose-body"
          aria-label="Message body"
          placeholder="Write your message…"
          value={req.text}
          onChange={(e) => edit({ text: e.target.value })}
        />
        <AttachmentsList list={req.attachments} onChange={(attachments) => edit({ attachments }, "attachments")} error={errors.attachments} />
      </div>
      <footer className="compose-foot">
        {!mobile ? (
          <button type="button" className="btn primary" disabled={!!sheet.starting} onClick={send}>
            {sheet.starting ? <Spinner /> : <Icon name="send" />} Send
          </button>
        ) : null}
        <span className="compose-key-hint">
          <kbd className="kbd">{isMac(platform?.os) ? "⌘" : "Ctrl"}</kbd> <kbd className="kbd">↵</kbd>
        </span>
        <button type="button" className="btn" disabled={!!sheet.saving || !req.accountId} onClick={() => void composer.saveDraft(sheet.id)}>
          Save draft
        </button>
        <span className="compose-fill" />
        <button type="button" className="btn danger icon" title="Discard" aria-label="Discard draft" onClick={() => composer.requestDiscard(sheet.id)}>
          <Icon name="trash" />
        </button>
      </footer>
    </div>
  );
}

function Tray({ sheets, composer }: { sheets: Sheet[]; composer: Composer }) {
  const { store } = useApp();
  const bar = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = bar.current;
    if (!el) return;
    document.body.classList.add("has-compose-tray");
    const set = () => document.body.style.setProperty("--compose-tray-height", el.offsetHeight + "px");
    set();
    const ro = typeof ResizeObserver === "function" ? new ResizeObserver(set) : null;
    ro?.observe(el);
    return () => {
      ro?.disconnect();
      document.body.classList.remove("has-compose-tray");
      document.body.style.removeProperty("--compose-tray-height");
    };
  }, []);
  return (
    <div className="compose-tray" role="toolbar" aria-label="Minimised messages" ref={bar}>
      {sheets.map((sh) => {
        const title = sheetTitle(sh.request);
        return (
          <span key={sh.id} className="tray-item">
            <button type="button" className="tray-open" title="Open" onClick={() => store.setActiveSheet(sh.id)}>
              <Icon name={sh.error ? "warning" : "pencil"} /> {title}
            </button>
            <button type="button" className="btn icon" title="Discard" aria-label={"Discard " + title} onClick={() => composer.requestDiscard(sh.id)}>
              <Icon name="close" size={12} />
            </button>
          </span>
        );
      })}
    </div>
  );
}

export function ComposeHost({ mobile = false, composer: given }: { mobile?: boolean; composer?: Composer }) {
  const { store } = useApp();
  const composer = useMemo(() => given ?? createComposer({ store }), [given, store]);
  useEffect(() => runAutosave(store, composer), [store, composer]);
  useEffect(() => keepSheets(store, composer.pending), [store, composer]);
  const sheets = useAppState((s) => s.compose.sheets) as Record<string, Sheet>;
  const active = useAppState((s) => s.compose.active);
  const all = Object.values(sheets);
  const open = active && sheets[active] && !sheets[active].minimized && !isSending(sheets[active]) ? sheets[active] : null;
  const tray = all.filter((sh) => sh !== open && !isSending(sh));
  const confirming = all.find((sh) => sh.confirmDiscard);
  return (
    <>
      {open ? <SheetView key={open.id} sheet={open} composer={composer} mobile={mobile} /> : null}
      {tray.length ? <Tray sheets={tray} composer={composer} /> : null}
      <ConfirmDialog
        open={!!confirming}
        title="Discard this message?"
        body={confirming ? <p>{confirming.request.draftRef ? "The saved draft will be deleted as well." : "What you have written will be lost."}</p> : undefined}
        confirmLabel="Discard"
        danger
        onConfirm={() => confirming && void composer.discard(confirming.id)}
        onCancel={() => confirming && composer.cancelDiscard(confirming.id)}
      />
    </>
  );
}

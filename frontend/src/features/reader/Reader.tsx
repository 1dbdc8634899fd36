// The reader pane: the shown message's header, remote-content bar, body,
// parse warnings and attachments, or the summary of a multi-selection, or
// the empty state. The message is marked read after it has been shown for
// a second.
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { accountsApi, mailApi } from "../../api/facades";
import { normalizeError, type UiError } from "../../api/errors";
import { useApp, useAppState } from "../../app/context";
import type { Attachment, MessageDetail, MessageSummary } from "../../generated/models";
import { addressList, countPhrase, displayName, fullAddress, longDate, size, tooltip } from "../../lib/format";
import { Icon, Spinner } from "../../layout/Icon";
import { useSelector } from "../../store/createStore";
import type { MessageKey } from "../../store/keys";
import { attachmentIcon, attachmentLabel, visibleAttachments } from "./attachments";
import { HtmlBody } from "./HtmlBody";
import { openLink } from "./linkOpener";
import { textBreaks } from "./longWords";
import { MovePicker, useMovePickerHost } from "../actions/MovePicker";
import { Modal } from "../common/Modal";
import { SenderAvatar } from "../common/SenderAvatar";
import { isDraft } from "../compose/openDraft";
import { folderDisplayName } from "../sidebar/model";
import { readerActions, type ReaderActions } from "./readerActions";
import { createReaderModel, readerKey, remoteByDefault } from "./readerModel";
import "./reader.css";

export const MARK_READ_MS = 1000;

function Kbd({ children }: { children: ReactNode }) {
  return <kbd className="kbd">{children}</kbd>;
}

function ToolButton({
  label,
  keyHint,
  icon,
  onClick,
  pressed,
  disabled,
  danger,
}: {
  label: string;
  keyHint?: string;
  icon: string;
  onClick: () => void;
  pressed?: boolean;
  disabled?: boolean;
  danger?: boolean;
}) {
  return (
    <button
      type="button"
      className={"btn icon reader-tool" + (danger ? " danger" : "")}
      title={keyHint ? `${label} (${keyHint})` : label}
      aria-label={label}
      aria-pressed={pressed}
      disabled={disabled}
      onClick={onClick}
    >
      <Icon name={icon} />
    </button>
  );
}

function EmptyReader() {
  return (
    <div className="reader-empty-state">
      <p className="reader-empty-title">Select a message</p>
      <p className="reader-hint">
        <Kbd>j</Kbd> <Kbd>k</Kbd>
        {" to move · "}
        <Kbd>c</Kbd>
        {" to compose · "}
        <Kbd>/</Kbd>
        {" to search"}
      </p>
    </div>
  );
}

function MultiSummary({ keys, actions }: { keys: MessageKey[]; actions: ReaderActions }) {
  const canMove = actions.canMove ? actions.canMove(keys) : false;
  const picker = useMovePickerHost();
  return (
    <div className="reader-multi">
      <p className="reader-multi-count">{countPhrase(keys.length, "message")} selected</p>
      <div className="reader-multi-actions">
        <button type="button" className="btn" onClick={() => void actions.toggleRead(keys)}>
          <Icon name="mailOpen" /> Read / unread
        </button>
        <button type="button" className="btn" onClick={() => void actions.archive(keys)}>
          <Icon name="archive" /> Archive
        </button>
        <button type="button" className="btn danger" onClick={() => void actions.delete(keys)}>
          <Icon name="trash" /> Delete
        </button>
        <span className="move-host">
          <button type="button" className="btn" disabled={!canMove} onClick={() => picker.open()}>
            <Icon name="move" /> Move…
          </button>
          {picker.shown && canMove ? <MovePicker keys={keys} /> : null}
        </span>
      </div>
    </div>
  );
}

function SourceDialog({ subject, text, onClose }: { subject: string; text: string; onClose: () => void }) {
  return (
    <Modal backdropClassName="modal-backdrop" className="modal source-dialog" label="Message source" onDismiss={onClose}>
      <header className="source-head">
        <h2>Source · {subject || "(no subject)"}</h2>
        <button type="button" className="btn" onClick={onClose}>
          Close
        </button>
      </header>
      <pre className="source-text selectable">{text}</pre>
    </Modal>
  );
}

function AttachmentChip({ a, message }: { a: Attachment; message: MessageSummary }) {
  const { store } = useApp();
  const [busy, setBusy] = useState<"open" | "save" | null>(null);
  const [thumbBroken, setThumbBroken] = useState(false);
  const label = attachmentLabel(a);
  const ref = { accountId: message.accountId, folderId: message.folderId, uid: message.uid, part: a.part };
  const run = async (kind: "open" | "save") => {
    setBusy(kind);
    try {
      if (kind === "open") await mailApi.openAttachment(ref);
      else {
        const path = await mailApi.saveAttachment(ref);
        if (path) store.toast({ kind: "info", text: `Saved ${label} to ${path}` });
      }
    } catch (e) {
      const err = normalizeError(e);
      store.toast({
        kind: "error",
        text: `Couldn't ${kind === "open" ? "open" : "save"} ${label}: ${err.message}`,
        sticky: !err.retryable,
      });
    } finally {
      setBusy(null);
    }
  };
  const icon = attachmentIcon(a.contentType);
  return (
    <li className="attachment-chip" title={tooltip(`${label} · ${a.contentType} · ${size(a.size)}`)}>
      <button type="button" className="attachment-open" disabled={busy !== null} onClick={() => void run("open")}>
        {busy === "open" ? (
          <Spinner />
        ) : icon === "image" && a.url && !thumbBroken ? (
          <img className="attachment-thumb" src={a.url} alt="" loading="lazy" onError={() => setThumbBroken(true)} />
        ) : (
          <Icon name={icon} />
        )}
        <span className="attachment-name">{label}</span>
        <span className="attachment-size">{size(a.size)}</span>
      </button>
      <button
        type="button"
        className="btn icon"
        title="Save…"
        aria-label={`Save ${label}`}
        disabled={busy !== null}
        onClick={() => void run("save")}
      >
        {busy === "save" ? <Spinner /> : <Icon name="download" />}
      </button>
    </li>
  );
}

function Attachments({ detail }: { detail: MessageDetail }) {
  const list = visibleAttachments(detail.attachments);
  if (list.length === 0) return null;
  const total = list.reduce((n, a) => n + (a.size > 0 ? a.size : 0), 0);
  return (
    <section className="reader-attachments" aria-label="Attachments">
      <h3 className="attachments-title">
        {countPhrase(list.length, "attachment")}
        {total > 0 ? " · " + size(total) : ""}
      </h3>
      <ul className="attachment-list">
        {list.map((a) => (
          <AttachmentChip key={a.part} a={a} message={detail} />
        ))}
      </ul>
    </section>
  );
}

function ErrorCard({ error, onRetry }: { error: UiError; onRetry: () => void }) {
  const offline = error.code === "offline" || error.code === "network";
  return (
    <div className="reader-error-card" role="alert">
      <p className="reader-error-title">
        {offline ? <Icon name="wifiOff" /> : null}
        Couldn't load this message{offline ? " (offline)" : ""}
      </p>
      <p className="reader-error-message">{error.message}</p>
      <button type="button" className="btn" onClick={onRetry}>
        Retry
      </button>
    </div>
  );
}

// A text body longer than this many characters is laid out in pieces of
// about this size, each of which the browser lays out only when it comes
// near the screen (the rest keep the size they had, or an estimate): a text
// of megabytes otherwise holds the page for seconds while all of it is laid
// out at once. A piece ends after a line break where one is near its end,
// else after a space, else where a long word may break.
export const TEXT_PIECE = 32_768;

// The offset of the last `c` in text[from, to), or -1. (lastIndexOf alone
// would look back to the text's start for each piece of a text without one.)
function lastIn(text: string, c: string, from: number, to: number): number {
  const i = text.slice(from, to).lastIndexOf(c);
  return i < 0 ? -1 : from + i;
}

// Where the pieces of a long text end (the last at the text's end).
export function textPieces(text: string, breaks: readonly number[]): number[] {
  const ends: number[] = [];
  let start = 0;
  let b = 0;
  while (text.length - start > TEXT_PIECE) {
    const limit = start + TEXT_PIECE;
    const half = start + TEXT_PIECE / 2;
    let end = lastIn(text, "\n", half, limit) + 1;
    if (end <= half) end = lastIn(text, " ", half, limit) + 1;
    if (end <= half) {
      while (b < breaks.length && breaks[b] <= limit) b++;
      end = b > 0 && breaks[b - 1] > half ? breaks[b - 1] : limit;
      // Never between the two halves of a pair of surrogates.
      const c = text.charCodeAt(end);
      if (c >= 0xdc00 && c <= 0xdfff) end--;
    }
    ends.push(end);
    start = end;
  }
  ends.push(text.length);
  return ends;
}

// A plain text with a break opportunity in every long word (see longWords),
// in pieces when it is long.
function TextWithBreaks({ text }: { text: string }) {
  const nodes = useMemo(() => {
    const at = textBreaks(text);
    // The text from `from` to `to` with its breaks (pieces come in order).
    let b = 0;
    const piece = (from: number, to: number, k: number): ReactNode[] => {
      const out: ReactNode[] = [];
      let i = from;
      while (b < at.length && at[b] <= from) b++;
      for (; b < at.length && at[b] < to; b++) {
        out.push(text.slice(i, at[b]), <wbr key={k + ":" + b} />);
        i = at[b];
      }
      out.push(text.slice(i, to));
      return out;
    };
    if (text.length <= TEXT_PIECE) return at.length === 0 ? text : piece(0, text.length, 0);
    let from = 0;
    return textPieces(text, at).map((end, k) => {
      const span = (
        <span key={k} className="reader-text-piece">
          {piece(from, end, k)}
        </span>
      );
      from = end;
      return span;
    });
  }, [text]);
  return <>{nodes}</>;
}

function Skeleton() {
  return (
    <div className="reader-skeleton" aria-hidden="true">
      {[92, 78, 85, 40].map((w) => (
        <div key={w} className="reader-skeleton-bar" style={{ width: w + "%", height: 12 }} />
      ))}
    </div>
  );
}

export function Reader({ ignoreMulti = false }: { ignoreMulti?: boolean }) {
  const { store, actions: mail } = useApp();
  const actions = useMemo(() => readerActions(mail, store), [mail, store]);
  const model = useMemo(() => createReaderModel({ store }), [store]);
  const load = useSelector(model, (s) => s);
  const selected = useAppState((s) => s.view.selected);
  const multi = useAppState((s) => s.view.multi);
  const showMulti = !ignoreMulti && (multi.length > 1 || (multi.length === 1 && multi[0] !== selected));
  const key = showMulti ? null : selected;

  // The model follows the selection itself: Open goes out with the click.
  useEffect(() => model.follow((s) => readerKey(s, ignoreMulti)), [model, ignoreMulti]);
  useEffect(() => model.watchStatuses(), [model]);

  const summary = useAppState((s) => (key ? s.entities.get(key) : undefined));
  const draft = useAppState((s) => !!key && isDraft(s, key));
  const detail = useAppState((s) => (key ? s.details[key] : undefined));
  const folders = useAppState((s) => s.folders);
  const accounts = useAppState((s) => s.accounts);
  // (what the model opens a message with; the frame kept ready follows it)
  const remoteAllowed = useAppState(remoteByDefault);
  const root = useRef<HTMLDivElement>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const [detailsOpen, setDetailsOpen] = useState(false);
  const [source, setSource] = useState<string | null>(null);
  const [sourceBusy, setSourceBusy] = useState(false);
  const sourceGen = useRef(0);
  const scrolledAway = useRef(false);
  const picker = useMovePickerHost();

  useEffect(() => {
    setDetailsOpen(false);
    setSource(null);
    sourceGen.current++;
    setSourceBusy(false);
    // Writing the scroll position lays the page out at once: only when the
    // pane was scrolled away from its top (the scroll events say so).
    if (scroller.current && scrolledAway.current) scroller.current.scrollTop = 0;
    scrolledAway.current = false;
  }, [key]);

  // Mark read after a second on screen, when still shown, unseen and not pending.
  // A failed mark is rolled back to unseen, which arms the timer again: the
  // key whose mark failed is not marked again (no repeated call, no second
  // toast) until another key has been shown.
  const shownKey = useRef(key);
  const markFailed = useRef<MessageKey | null>(null);
  if (shownKey.current !== key) {
    shownKey.current = key;
    markFailed.current = null;
  }
  const wantsRead = !!key && !!summary && !summary.seen && !summary.pending && !!detail;
  useEffect(() => {
    if (!wantsRead || !key) return;
    const t = setTimeout(() => {
      const s = store.getState();
      const m = s.entities.get(key);
      if (markFailed.current === key || s.view.selected !== key || !m || m.seen || m.pending) return;
      void actions.markRead([key], true).then((ok) => {
        if (!ok && shownKey.current === key) markFailed.current = key;
      });
    }, MARK_READ_MS);
    return () => clearTimeout(t);
  }, [wantsRead, key, store, actions]);

  const onLink = (href: string) =>
    openLink(href, {
      openURL: (u) => accountsApi.openURL(u),
      composeNew: (to) => actions.composeNew(to),
      toastError: (text) => store.toast({ kind: "error", text }),
    });

  // The pane's parts: what it shows instead of a message (`body`), or the
  // message's toolbar, header, text body, what follows the body and the
  // source dialog. The scroller and the HTML body's frames stay mounted in
  // either case (hidden without a message), so that a frame is ready for the
  // first HTML message from the page's start.
  let body: ReactNode = null;
  let toolbar: ReactNode = null;
  let header: ReactNode = null;
  let textBody: ReactNode = null;
  let after: ReactNode = null;
  let dialog: ReactNode = null;
  if (showMulti) {
    body = <MultiSummary keys={multi} actions={actions} />;
  } else if (!key) {
    body = <EmptyReader />;
  } else {
    const shown: MessageSummary | MessageDetail | undefined = detail ?? summary;
    if (!shown) {
      body = <p className="reader-gone">This message is no longer available</p>;
    } else {
      const inTrash = folders[shown.folderId]?.role === "trash";
      const canRestore = actions.canRestore ? actions.canRestore([key]) : false;
      const from = shown.from ?? { name: "", address: "" };
      const to = shown.to ?? [];
      const cc = detail?.cc ?? [];
      const when = shown.date || shown.internalDate;
      const iso = when && Number.isFinite(new Date(when).getTime()) ? new Date(when).toISOString() : undefined;
      const account = accounts[shown.accountId];
      const folder = folders[shown.folderId];
      const viewSource = async () => {
        if (sourceBusy) return;
        const mine = ++sourceGen.current;
        setSourceBusy(true);
        try {
          const text = await mailApi.rawSource({ accountId: shown.accountId, folderId: shown.folderId, uid: shown.uid });
          if (mine === sourceGen.current) setSource(text);
        } catch (e) {
          if (mine === sourceGen.current) {
            store.toast({ kind: "error", text: "Couldn't load the source: " + normalizeError(e).message });
          }
        } finally {
          if (mine === sourceGen.current) setSourceBusy(false);
        }
      };
      toolbar = (
        <div className="reader-toolbar" role="toolbar" aria-label="Message actions">
          {draft ? <ToolButton label="Continue editing" icon="pencil" onClick={() => void actions.continueDraft(key)} /> : null}
          <ToolButton label="Reply" keyHint="r" icon="reply" onClick={() => void actions.reply(key)} />
          <ToolButton label="Reply all" keyHint="a" icon="replyAll" onClick={() => void actions.replyAll(key)} />
          <ToolButton label="Forward" keyHint="f" icon="forward" onClick={() => void actions.forward(key)} />
          <span className="reader-tool-sep" />
          {inTrash ? (
            <ToolButton
              label="Restore to Inbox"
              icon="undo"
              disabled={!canRestore || !actions.restore}
              onClick={() => void actions.restore?.([key])}
            />
          ) : (
            <ToolButton label="Archive" keyHint="e" icon="archive" onClick={() => void actions.archive([key])} />
          )}
          <ToolButton label="Delete" keyHint="#" icon="trash" onClick={() => void actions.delete([key])} />
          <ToolButton
            label={shown.flagged ? "Unstar" : "Star"}
            keyHint="s"
            icon={shown.flagged ? "starFilled" : "star"}
            pressed={shown.flagged}
            onClick={() => void actions.toggleFlagged([key])}
          />
          <ToolButton
            label={shown.seen ? "Mark unread" : "Mark read"}
            keyHint="u"
            icon={shown.seen ? "mail" : "mailOpen"}
            onClick={() => void actions.toggleRead([key])}
          />
          <span className="move-host">
            <ToolButton
              label="Move to…"
              icon="move"
              disabled={!actions.openMovePicker || (actions.canMove ? !actions.canMove([key]) : false)}
              onClick={() => picker.open()}
            />
            {picker.shown ? <MovePicker keys={[key]} /> : null}
          </span>
          <span className="reader-tool-fill" />
          {load.offline && load.error ? (
            <span className="pill offline" title={load.error.message}>
              offline
            </span>
          ) : null}
          {shown.pending ? (
            <span className="pill pill-pending" title="A change is waiting to be applied on the server">
              pending
            </span>
          ) : null}
          <button type="button" className="btn" disabled={sourceBusy} onClick={() => void viewSource()}>
            {sourceBusy ? <Spinner /> : <Icon name="code" />} View source
          </button>
        </div>
      );
      header = (
        <>
          <header className="reader-header">
            <h1 className="reader-subject selectable">{shown.subject || "(no subject)"}</h1>
            <div className="reader-from-line">
              <SenderAvatar sender={from} size={40} enabled={folder?.role !== "junk"} />
              <div className="reader-from">
                <div>
                  <span className="reader-sender">{displayName(from)}</span>
                  {from.address ? <span className="reader-address"> &lt;{from.address}&gt;</span> : null}
                </div>
                <div className="reader-to">
                  {"to " + (to.length ? addressList(to, 3) : "(undisclosed recipients)")}
                  {cc.length ? ", cc " + addressList(cc, 2) : ""}
                  <button type="button" className="reader-link-btn" onClick={() => setDetailsOpen((o) => !o)}>
                    {detailsOpen ? "Hide details" : "Details"}
                  </button>
                </div>
              </div>
              <time className="reader-date" dateTime={iso}>
                {longDate(when)}
              </time>
            </div>
            {detailsOpen ? (
              <dl className="reader-details selectable">
                <dt>From</dt>
                <dd>{fullAddress(from)}</dd>
                <dt>To</dt>
                <dd>{to.length ? to.map(fullAddress).join(", ") : "—"}</dd>
                {cc.length ? (
                  <>
                    <dt>Cc</dt>
                    <dd>{cc.map(fullAddress).join(", ")}</dd>
                  </>
                ) : null}
                {detail?.bcc?.length ? (
                  <>
                    <dt>Bcc</dt>
                    <dd>{detail.bcc.map(fullAddress).join(", ")}</dd>
                  </>
                ) : null}
                {detail?.replyTo?.length ? (
                  <>
                    <dt>Reply-To</dt>
                    <dd>{detail.replyTo.map(fullAddress).join(", ")}</dd>
                  </>
                ) : null}
                <dt>Date</dt>
                <dd>{longDate(when)}</dd>
                {account ? (
                  <>
                    <dt>Account</dt>
                    <dd>
                      {account.name}
                      {folder ? " · " + folderDisplayName(folder) : ""}
                    </dd>
                  </>
                ) : null}
                {shown.messageId ? (
                  <>
                    <dt>Message-ID</dt>
                    <dd>{shown.messageId}</dd>
                  </>
                ) : null}
                {detail?.listUnsubscribe ? (
                  <>
                    <dt>Unsubscribe</dt>
                    <dd>{detail.listUnsubscribe}</dd>
                  </>
                ) : null}
              </dl>
            ) : null}
          </header>
          {detail && detail.hasBlockedRemote && !detail.remoteAllowed ? (
            <div className="remote-bar" role="status">
              <span>Remote images were blocked to protect your privacy.</span>
              <button type="button" className="btn" disabled={load.remoteLoading} onClick={() => void model.loadRemote()}>
                {load.remoteLoading ? <Spinner /> : <Icon name="image" />} Load remote images
              </button>
            </div>
          ) : null}
        </>
      );
      textBody = !detail ? (
        load.status === "error" && load.error ? (
          <ErrorCard error={load.error} onRetry={() => void model.retry()} />
        ) : (
          <Skeleton />
        )
      ) : detail.html ? null : detail.text ? (
        <pre className="reader-text selectable">
          <TextWithBreaks text={detail.text} />
        </pre>
      ) : (
        <p className="reader-no-content">This message has no content.</p>
      );
      after = (
        <>
          {detail?.warnings?.length ? (
            <details className="reader-warnings">
              <summary>
                <Icon name="warning" /> Message had problems ({detail.warnings.length})
              </summary>
              <ul>
                {detail.warnings.map((w, i) => (
                  <li key={i}>{w}</li>
                ))}
              </ul>
            </details>
          ) : null}
          {detail ? <Attachments detail={detail} /> : null}
        </>
      );
      dialog = source !== null ? <SourceDialog subject={shown.subject} text={source} onClose={() => setSource(null)} /> : null;
    }
  }
  const idle = toolbar === null;
  return (
    <div className="reader" tabIndex={-1} ref={root} data-key={key ?? undefined}>
      {toolbar}
      <div
        className={idle ? "reader-scroll reader-idle" : "reader-scroll"}
        ref={scroller}
        onScroll={(e) => (scrolledAway.current = e.currentTarget.scrollTop > 0)}
      >
        {header}
        <div className="reader-body">
          {textBody}
          <HtmlBody
            html={detail?.html || null}
            allowRemote={detail ? detail.remoteAllowed : remoteAllowed}
            onLink={onLink}
            focusTarget={() => root.current}
            early={model}
          />
        </div>
        {after}
      </div>
      {body}
      {dialog}
    </div>
  );
}

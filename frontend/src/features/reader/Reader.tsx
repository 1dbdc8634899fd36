// The reader pane: the shown message's toolbar (ReaderToolbar.tsx), header
// and remote-content bar (ReaderHeader.tsx), body, parse warnings and
// attachments (Attachments.tsx), or the summary of a multi-selection
// (MultiSummary.tsx), or the empty state. The message is marked read after
// it has been shown for a second (useMarkRead.ts).
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { accountsApi } from "../../api/facades";
import type { UiError } from "../../api/errors";
import { useApp, useAppState } from "../../page/context";
import type { MessageDetail, MessageSummary } from "../../generated/models";
import { Icon } from "../../layout/Icon";
import { useSelector } from "../../store/createStore";
import { HtmlBody } from "./HtmlBody";
import { openLink } from "./linkOpener";
import { textBreaks } from "./longWords";
import { useMovePickerHost } from "../actions/MovePicker";
import { useActionEnv } from "../actions/useActionEnv";
import { isDraft } from "../compose/openDraft";
import { Attachments } from "./Attachments";
import { SourceDialog, useMessageSource } from "./MessageSource";
import { MultiSummary } from "./MultiSummary";
import { ReaderHeader } from "./ReaderHeader";
import { ReaderToolbar } from "./ReaderToolbar";
import { createReaderModel, readerKey, remoteByDefault } from "./readerModel";
import { useMarkRead } from "./useMarkRead";
import "./reader.css";

export { MARK_READ_MS } from "./useMarkRead";

function Kbd({ children }: { children: ReactNode }) {
  return <kbd className="kbd">{children}</kbd>;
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

// What follows the body: the parse warnings and the attachments.
function AfterBody({ detail }: { detail: MessageDetail | undefined }) {
  return (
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
}

export function Reader({ ignoreMulti = false }: { ignoreMulti?: boolean }) {
  const { store, actions } = useApp();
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
  const scrolledAway = useRef(false);
  const picker = useMovePickerHost();
  const env = useActionEnv(() => picker.open());

  useEffect(() => {
    setDetailsOpen(false);
    // Writing the scroll position lays the page out at once: only when the
    // pane was scrolled away from its top (the scroll events say so).
    if (scroller.current && scrolledAway.current) scroller.current.scrollTop = 0;
    scrolledAway.current = false;
  }, [key]);
  const source = useMessageSource(key, store);
  useMarkRead(key, summary, detail, store, actions);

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
    body = <MultiSummary keys={multi} />;
  } else if (!key) {
    body = <EmptyReader />;
  } else {
    const shown: MessageSummary | MessageDetail | undefined = detail ?? summary;
    if (!shown) {
      body = <p className="reader-gone">This message is no longer available</p>;
    } else {
      toolbar = (
        <ReaderToolbar
          messageKey={key}
          shown={shown}
          draft={draft}
          inTrash={folders[shown.folderId]?.role === "trash"}
          env={env}
          pickerShown={picker.shown}
          load={load}
          sourceBusy={source.busy}
          onViewSource={() => void source.load({ accountId: shown.accountId, folderId: shown.folderId, uid: shown.uid })}
        />
      );
      header = (
        <ReaderHeader
          shown={shown}
          detail={detail}
          account={accounts[shown.accountId]}
          folder={folders[shown.folderId]}
          detailsOpen={detailsOpen}
          onToggleDetails={() => setDetailsOpen((o) => !o)}
          remoteLoading={load.remoteLoading}
          onLoadRemote={() => void model.loadRemote()}
        />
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
      after = <AfterBody detail={detail} />;
      dialog = source.text !== null ? <SourceDialog subject={shown.subject} text={source.text} onClose={source.close} /> : null;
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

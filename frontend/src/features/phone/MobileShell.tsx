// The phone layout: four stacked screens (mailboxes, account, list, message),
// each with its own top bar, and the bottom bars of the message screen and of
// a multi-selection.
import { useEffect, useLayoutEffect, useRef, type ReactNode } from "react";
import { useApp, useAppState } from "../../page/context";
import type { Account } from "../../generated/models";
import { Brand } from "../../layout/Brand";
import { Icon } from "../../layout/Icon";
import { tooltip } from "../../lib/format";
import { StatusBar } from "../../layout/StatusBar";
import { ThemePair } from "../../layout/ThemeControls";
import { shallowEqual } from "../../store/createStore";
import { isUnifiedQuery, parseMessageKey, type MessageKey } from "../../store/keys";
import { shownScreen } from "../../store/navigation";
import type { AppState, Screen } from "../../store/state";
import { MovePicker } from "../actions/MovePicker";
import { drawActions, type DrawnAction } from "../actions/messageActions";
import { useActionEnv } from "../actions/useActionEnv";
import { isDraft } from "../compose/openDraft";
import { ListPane } from "../list/ListPane";
import { Reader } from "../reader/Reader";
import { AccountPage, Sidebar } from "../sidebar/Sidebar";
import { DEPTH, applyFocus, focusTarget, type Remembered } from "./focus";
import { setMoveKeys, useMoveKeys } from "../actions/moveTarget";
import { installTrayDismiss } from "../common/swipe";
import { accountLabel, covered, listTitle, selectedTitle } from "./titles";
import "./phone.css";

function shown(s: AppState): Screen {
  return shownScreen(s, s.nav.screen, s.view);
}

function BackButton({ label, kind, onClick }: { label: string; kind: "home" | "chevron" | "labelled"; onClick: () => void }) {
  return (
    <button type="button" className="phone-back mobile-icon-btn" aria-label={"Back to " + label} title={tooltip(label)} onClick={onClick}>
      {kind === "home" ? <Icon name="home" size={20} /> : <Icon name="chevronRight" size={20} className="phone-chevron-back" />}
      {kind === "labelled" ? <span className="phone-label">{label}</span> : null}
    </button>
  );
}

function TopBar({
  eyebrow,
  leading,
  title,
  actions,
}: {
  eyebrow?: ReactNode;
  leading?: ReactNode;
  title?: ReactNode;
  actions?: ReactNode;
}) {
  return (
    <header className={"phone-top" + (eyebrow ? " two-lines" : "")}>
      {eyebrow ? <div className="phone-eyebrow">{eyebrow}</div> : null}
      <div className="phone-top-row">
        <div className="phone-lead">{leading}</div>
        <h1 className="phone-title" tabIndex={-1}>
          {title ?? ""}
        </h1>
        <div className="phone-actions">{actions}</div>
      </div>
    </header>
  );
}

function Eyebrow({ account }: { account: Account | undefined }) {
  if (!account) return null;
  return (
    <>
      <span className="phone-swatch" style={{ background: account.color || "var(--border-strong)" }} />
      <span className="eyebrow-text">{account.email || account.name}</span>
    </>
  );
}

// A surface's actions as the phone's top bar icons.
function TopButtons({ drawn }: { drawn: (DrawnAction | "-")[] }) {
  return (
    <>
      {drawn.map((a) =>
        a === "-" ? null : (
          <button
            key={a.id}
            type="button"
            className="mobile-icon-btn"
            aria-label={a.label}
            title={a.label}
            disabled={a.disabled || undefined}
            onClick={a.run}
          >
            <Icon name={a.icon} size={20} />
          </button>
        ),
      )}
    </>
  );
}

function ComposeButton() {
  const env = useActionEnv();
  return <TopButtons drawn={drawActions("phoneTop", { keys: [], inTrash: false }, env)} />;
}

function BarButton({
  label,
  icon,
  text,
  pressed,
  danger,
  disabled,
  onClick,
}: {
  label: string;
  icon: string;
  text?: string;
  pressed?: boolean;
  danger?: boolean;
  disabled?: boolean;
  onClick: () => void;
}) {
  return (
    <button
      type="button"
      className={"phone-bar-btn" + (danger ? " danger" : "")}
      aria-label={label}
      title={label}
      aria-pressed={pressed}
      disabled={disabled}
      onClick={onClick}
    >
      <Icon name={icon} size={20} />
      {text ? <span className="phone-bar-text">{text}</span> : null}
    </button>
  );
}

function position(screen: Screen, active: Screen): "behind" | "active" | "ahead" {
  if (screen === active) return "active";
  return DEPTH[screen] < DEPTH[active] ? "behind" : "ahead";
}

function ScreenFrame({
  name,
  active,
  children,
  frameRef,
}: {
  name: Screen;
  active: Screen;
  children: ReactNode;
  frameRef?: (el: HTMLElement | null) => void;
}) {
  const pos = position(name, active);
  const ref = useRef<HTMLElement | null>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    if (pos === "active") el.removeAttribute("inert");
    else el.setAttribute("inert", "");
  }, [pos]);
  return (
    <section
      ref={(el) => {
        ref.current = el;
        frameRef?.(el);
      }}
      className={"phone-screen screen-" + name + " " + pos}
      data-screen={name}
      aria-hidden={pos === "active" ? undefined : true}
    >
      {children}
    </section>
  );
}

// A surface's actions as the phone's bar buttons.
function BarButtons({ drawn }: { drawn: (DrawnAction | "-")[] }) {
  return (
    <>
      {drawn.map((a) =>
        a === "-" ? null : (
          <BarButton
            key={a.id}
            label={a.label}
            icon={a.icon}
            text={a.text}
            pressed={a.pressed}
            danger={a.danger}
            disabled={a.disabled || undefined}
            onClick={a.run}
          />
        ),
      )}
    </>
  );
}

function MessageBar({ messageKey }: { messageKey: MessageKey }) {
  const env = useActionEnv();
  const marks = useAppState((s) => {
    const d = s.details[messageKey];
    const m = s.entities.get(messageKey);
    const src = d ?? m;
    const trash = s.folders[parseMessageKey(messageKey).folderId]?.role === "trash";
    return [src ? src.flagged : false, src ? src.seen : true, trash, isDraft(s, messageKey)];
  }, shallowEqual);
  const [flagged, seen, trash, draft] = marks as [boolean, boolean, boolean, boolean];
  const target = { keys: [messageKey], inTrash: trash, draft, flagged, seen };
  return (
    <div className="phone-bottom" role="toolbar" aria-label="Message actions">
      <BarButtons drawn={drawActions("phoneMessage", target, env)} />
    </div>
  );
}

function SelectionBar({ keys }: { keys: MessageKey[] }) {
  const { actions } = useApp();
  const allTrash = useAppState((s) => keys.length > 0 && keys.every((k) => s.folders[parseMessageKey(k).folderId]?.role === "trash"));
  const env = useActionEnv((chosen) => {
    setMoveKeys(chosen);
    actions.openMovePicker();
  });
  const target = { keys, live: () => actions.selectionKeys(), inTrash: allTrash };
  return (
    <div className="phone-bottom" role="toolbar" aria-label={selectedTitle(keys.length)}>
      <BarButtons drawn={drawActions("phoneSelection", target, env)} />
    </div>
  );
}

// The move button of the message screen's top bar.
function MessageMove({ messageKey }: { messageKey: MessageKey }) {
  const { store } = useApp();
  const env = useActionEnv((keys) => {
    setMoveKeys(keys);
    store.setMovePicker(true);
  });
  return <TopButtons drawn={drawActions("phoneMessageTop", { keys: [messageKey], inTrash: false }, env)} />;
}

export function MobileShell() {
  const { store, actions } = useApp();
  const screen = useAppState(shown);
  const inert = useAppState(covered);
  const accountCount = useAppState((s) => s.accountOrder.length);
  const activeAccount = useAppState((s) => (s.activeAccountId ? s.accounts[s.activeAccountId] : undefined));
  const queryAccount = useAppState((s) => (s.view.query.accountId ? s.accounts[s.view.query.accountId] : undefined));
  const selected = useAppState((s) => s.view.selected);
  const multi = useAppState((s) => s.view.multi);
  const searchSelect = useAppState((s) => !!s.view.search && s.view.selectMode);
  const title = useAppState(listTitle);
  const movePicker = useAppState((s) => s.dialogs.movePicker);
  const moveKeys = useMoveKeys();
  const root = useRef<HTMLDivElement>(null);
  const frames = useRef<Partial<Record<Screen, HTMLElement | null>>>({});

  // What the focus returns to when the user comes back.
  const remembered = useRef<Remembered>({ message: null, folder: null, account: null });
  const prev = useRef<Screen>(screen);
  useLayoutEffect(() => {
    const s = store.getState();
    const r = remembered.current;
    const from = prev.current;
    if (screen === "message" && s.view.selected) r.message = s.view.selected;
    if (screen === "list" && !isUnifiedQuery(s.view.query) && s.view.query.folderId) r.folder = s.view.query.folderId;
    if (screen === "account" && s.activeAccountId) r.account = s.activeAccountId;
    if (screen === "list" && from === "mailboxes") r.account = "all";
    if (from === screen) return;
    prev.current = screen;
    applyFocus(frames.current[screen] ?? null, focusTarget(from, screen, r));
  }, [screen, store, selected]);

  useEffect(() => installTrayDismiss(), []);

  useEffect(() => {
    const el = root.current;
    if (!el) return;
    if (inert) el.setAttribute("inert", "");
    else el.removeAttribute("inert");
  }, [inert]);

  // A picker opened for one row or message closes when a multi-selection appears.
  useEffect(() => {
    if (multi.length > 0 && movePicker && moveKeys.some((k) => !multi.includes(k))) {
      actions.closeMovePicker();
      setMoveKeys([]);
    }
  }, [multi, movePicker, moveKeys, actions]);

  const back = () => store.navigate({ type: "back" });
  const frameRef = (name: Screen) => (el: HTMLElement | null) => {
    frames.current[name] = el;
  };

  let listBar: ReactNode;
  if (searchSelect) {
    listBar = <TopBar eyebrow={<Eyebrow account={queryAccount} />} title={multi.length ? selectedTitle(multi.length) : "Select messages"} />;
  } else if (multi.length > 0) {
    listBar = (
      <TopBar
        eyebrow={<Eyebrow account={queryAccount} />}
        title={selectedTitle(multi.length)}
        actions={
          <button type="button" className="btn phone-done" onClick={() => actions.clearMulti()}>
            Done
          </button>
        }
      />
    );
  } else {
    listBar = (
      <TopBar
        eyebrow={<Eyebrow account={queryAccount} />}
        leading={<BackButton label={accountLabel(queryAccount)} kind="chevron" onClick={back} />}
        title={title}
        actions={<ComposeButton />}
      />
    );
  }

  const messageShown = screen === "message" && !!selected;

  return (
    <div
      className="mobile-shell phone-shell"
      ref={root}
      aria-hidden={inert ? true : undefined}
    >
      <ScreenFrame name="mailboxes" active={screen} frameRef={frameRef("mailboxes")}>
        <TopBar
          leading={<ThemePair buttonClassName="phone-theme-btn" />}
          title={<Brand onNavy />}
          actions={
            <>
              <button type="button" className="mobile-icon-btn" aria-label="Accounts" title="Accounts…" onClick={() => store.openAccounts(null)}>
                <Icon name="settings" size={20} /> <span>Accounts…</span>
              </button>
              {accountCount === 1 ? <ComposeButton /> : null}
            </>
          }
        />
        <div className="phone-body">
          <Sidebar mobile tableOnly />
        </div>
        <StatusBar />
      </ScreenFrame>

      <ScreenFrame name="account" active={screen} frameRef={frameRef("account")}>
        <TopBar
          eyebrow={<Eyebrow account={activeAccount} />}
          leading={<BackButton label="Orvesta" kind="home" onClick={back} />}
          title="Folders"
          actions={<ComposeButton />}
        />
        <div className="phone-body">
          {activeAccount ? (
            <nav className="sidebar mobile" aria-label="Folders">
              <div className="sidebar-body">
                <AccountPage accountId={activeAccount.id} mobile active={screen === "account"} />
              </div>
            </nav>
          ) : null}
        </div>
      </ScreenFrame>

      <ScreenFrame name="list" active={screen} frameRef={frameRef("list")}>
        {listBar}
        <div className="phone-body">
          <ListPane mobile />
        </div>
        {multi.length > 0 ? <SelectionBar keys={multi} /> : null}
      </ScreenFrame>

      {messageShown ? (
        <ScreenFrame name="message" active={screen} frameRef={frameRef("message")}>
          <TopBar
            eyebrow={<Eyebrow account={queryAccount} />}
            leading={<BackButton label={title} kind="chevron" onClick={back} />}
            title={title}
            actions={<MessageMove messageKey={selected!} />}
          />
          <div className="phone-body">
            <Reader ignoreMulti />
          </div>
          <MessageBar messageKey={selected!} />
        </ScreenFrame>
      ) : null}

      {movePicker && moveKeys.length > 0 ? (
        <div className="phone-move-host">
          <MovePicker keys={moveKeys} phone />
        </div>
      ) : null}
    </div>
  );
}

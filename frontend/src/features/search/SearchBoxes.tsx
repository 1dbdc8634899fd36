// The list's search box and the sidebar's "Search all folders" box.
import { useEffect, useMemo, useRef, useState, type FormEvent, type KeyboardEvent } from "react";
import { useApp, useAppState } from "../../page/context";
import { Icon, Spinner } from "../../layout/Icon";
import { listKey } from "../../store/keys";
import {
  ListBoxController,
  MIN_CHARS_HINT,
  listBoxPlaceholder,
  queryPending,
  searchAllFolders,
} from "./boxes";
import { MIN_CHARS } from "./runner";
import "./search.css";

export const FOCUS_SEARCH_EVENT = "orvesta:focus-search";

export function ListSearchBox() {
  const { store, search: runner } = useApp();
  const ctl = useMemo(() => new ListBoxController(store, runner), [store, runner]);
  const placeholder = useAppState(listBoxPlaceholder);
  const pending = useAppState(queryPending);
  const search = useAppState((s) => s.view.search);
  const lk = useAppState((s) => listKey(s.view.query));
  const [text, setText] = useState("");
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => () => ctl.cancelScheduled(), [ctl]);

  // The box follows the store: a new list takes the shown search's text.
  useEffect(() => {
    ctl.cancelScheduled();
    setText(store.getState().view.search?.request.text ?? "");
  }, [lk, ctl, store]);
  const request = search?.request ?? null;
  useEffect(() => {
    if (!request) {
      setText("");
      return;
    }
    // A search that this box did not start (from the sidebar) brings its text.
    if (!ctl.started(request)) setText(request.text);
  }, [request, ctl]);

  useEffect(() => {
    const focus = () => {
      input.current?.focus();
      input.current?.select();
    };
    window.addEventListener(FOCUS_SEARCH_EVENT, focus);
    return () => window.removeEventListener(FOCUS_SEARCH_EVENT, focus);
  }, []);

  const busy = search?.status === "loading" || search?.status === "waiting";
  const onChange = (v: string) => {
    setText(v);
    ctl.typed(v);
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") {
      e.preventDefault();
      ctl.entered(text);
    } else if (e.key === "Escape" && (text || search)) {
      e.preventDefault();
      input.current?.blur();
      setText("");
      ctl.cleared();
    }
  };
  return (
    <div className="search-box list-search" role="search">
      <Icon name="search" size={14} />
      <input
        ref={input}
        type="search"
        aria-label="Search messages"
        placeholder={placeholder}
        value={text}
        disabled={pending && !search?.request.allFolders}
        onChange={(e) => onChange(e.target.value)}
        onKeyDown={onKey}
        autoComplete="off"
        spellCheck={false}
      />
      {busy ? <Spinner size={14} /> : null}
      {text || search ? (
        <button
          type="button"
          className="btn icon"
          aria-label="Clear search"
          title="Clear search"
          onClick={() => {
            setText("");
            ctl.cleared();
          }}
        >
          <Icon name="close" size={14} />
        </button>
      ) : (
        <kbd className="search-key-hint">/</kbd>
      )}
    </div>
  );
}

export function SidebarSearchBox({ accountId, mobile }: { accountId: string; mobile: boolean }) {
  const { store, search: runner } = useApp();
  const loaded = useAppState((s) => s.foldersByAccount[accountId] !== undefined);
  const shownText = useAppState((s) => {
    const r = s.view.search?.request;
    return r && r.allFolders && r.accountId === accountId ? r.text : "";
  });
  const [text, setText] = useState(shownText);
  const [hint, setHint] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => setText(shownText), [shownText]);

  const clear = () => {
    setText("");
    setHint(false);
    const r = store.getState().view.search?.request;
    if (r?.allFolders && r.accountId === accountId) runner.cancelSearch();
    input.current?.focus();
  };
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (text.trim().length < MIN_CHARS) {
      setHint(true);
      input.current?.focus();
      return;
    }
    setHint(false);
    if (mobile) input.current?.blur();
    searchAllFolders(store, runner, accountId, text, { mobile });
  };
  return (
    <form className="search-box folder-search" role="search" aria-label="Search all folders" onSubmit={submit}>
      <Icon name="search" size={14} />
      <input
        ref={input}
        type="search"
        placeholder="Search all folders"
        aria-label="Search all folders"
        value={text}
        disabled={!loaded}
        autoComplete="off"
        spellCheck={false}
        aria-describedby={hint ? "folder-search-hint-" + accountId : undefined}
        onChange={(e) => {
          setText(e.target.value);
          if (e.target.value.trim().length >= MIN_CHARS) setHint(false);
        }}
        onKeyDown={(e) => {
          if (e.key === "Escape" && text) {
            e.preventDefault();
            clear();
          }
        }}
      />
      {text ? (
        <button type="button" className="btn icon" aria-label="Clear search" title="Clear search" onClick={clear}>
          <Icon name="close" size={14} />
        </button>
      ) : null}
      {hint ? (
        <div className="search-hint" id={"folder-search-hint-" + accountId} role="status">
          {MIN_CHARS_HINT}
        </div>
      ) : null}
    </form>
  );
}

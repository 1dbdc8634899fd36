// The create, rename and delete dialogs of folders.
import { useEffect, useLayoutEffect, useRef, useState, type FormEvent, type ReactNode } from "react";
import { mailApi } from "../../api/facades";
import type { UiError } from "../../api/errors";
import { useApp, useAppState } from "../../page/context";
import type { Folder } from "../../generated/models";
import { Icon, Spinner } from "../../layout/Icon";
import { accountInbox } from "../../store/selectors";
import { ConfirmDialog } from "../common/ConfirmDialog";
import { Modal } from "../common/Modal";
import { folderDisplayName } from "./tree";
import { accountFolders, accountTree } from "./treeCache";
import { useSwallowUntilPress } from "./FolderMenu";
import { accountBlock, createProblem, renameBlock, renameHint, renameProblem } from "./model";

interface NameDialogProps {
  title: string;
  icon: string;
  email: string;
  block: { text: string; icon: string } | null;
  name: string;
  onName: (v: string) => void;
  problem: string | null;
  quiet: boolean;
  selectName?: boolean;
  hint?: ReactNode;
  extra?: ReactNode;
  // Changing it clears the error of a failed submit, as editing the name does
  // (the create dialog passes its Location).
  resetError?: unknown;
  submitLabel: string;
  busyLabel: string;
  onSubmit: (name: string) => Promise<void>;
  onClose: () => void;
  fallbackFocus: () => HTMLElement | null;
}

export function FolderNameDialog(p: NameDialogProps) {
  const [busy, setBusy] = useState(false);
  const [tried, setTried] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const input = useRef<HTMLInputElement>(null);
  const swallow = useSwallowUntilPress();
  const alive = useRef(true);
  const busyNow = useRef(false);
  busyNow.current = busy;

  // Only on opening and closing: the name is selected as the dialog opens.
  const selectOnOpen = useRef(p.selectName);
  useLayoutEffect(() => {
    if (selectOnOpen.current) input.current?.select();
    return () => {
      alive.current = false;
    };
  }, []);
  useEffect(() => setError(null), [p.name, p.resetError]);

  const showProblem = p.problem && (tried || !p.quiet) ? p.problem : null;
  const line = showProblem ?? error;

  const submit = async (e?: FormEvent) => {
    e?.preventDefault();
    if (busy || p.block) return;
    if (p.problem) {
      setTried(true);
      input.current?.focus();
      return;
    }
    setBusy(true);
    try {
      await p.onSubmit(p.name.trim());
    } catch (err) {
      if (!alive.current) return;
      setError((err as UiError).message);
      setBusy(false);
      requestAnimationFrame(() => input.current?.focus());
    }
  };
  return (
    <Modal
      backdropClassName="modal-backdrop"
      className="modal folder-dialog"
      label={p.title}
      backdropProps={{ onClickCapture: swallow, onMouseDownCapture: swallow, onMouseUpCapture: swallow }}
      onDismiss={() => {
        if (!busyNow.current) p.onClose();
      }}
      initialFocus={() => input.current}
      focusOnClose={(opener) => [opener, p.fallbackFocus()]}
      onSubmit={submit}
    >
      <h2 className="folder-dialog-title">
        <Icon name={p.icon} size={18} /> {p.title}
      </h2>
      <div className="folder-dialog-sub">{p.email}</div>
      {p.block ? (
        <div className="folder-note" role="note">
          <Icon name={p.block.icon} size={14} /> <span>{p.block.text}</span>
        </div>
      ) : null}
      <label className="folder-field">
        <span>Name</span>
        <input
          ref={input}
          value={p.name}
          maxLength={200}
          placeholder="Folder name"
          autoComplete="off"
          autoCorrect="off"
          autoCapitalize="off"
          spellCheck={false}
          disabled={busy}
          aria-invalid={showProblem ? true : undefined}
          onChange={(e) => p.onName(e.target.value)}
        />
      </label>
      {p.hint ? <div className="folder-field-hint">{p.hint}</div> : null}
      {p.extra}
      <div className="folder-form-error" role="alert">
        {line}
      </div>
      <div className="folder-dialog-buttons">
        <button type="button" className="btn" disabled={busy} onClick={p.onClose}>
          Cancel
        </button>
        <button type="submit" className="btn primary" disabled={busy || !!p.block}>
          {busy ? (
            <>
              <Spinner size={14} /> {p.busyLabel}
            </>
          ) : (
            p.submitLabel
          )}
        </button>
      </div>
    </Modal>
  );
}

const NBSP3 = "\u00a0\u00a0\u00a0";

async function reloadFolders(deps: ReturnType<typeof useApp>, accountId: string): Promise<Folder[] | null> {
  try {
    const r = await deps.folderReads.read(accountId);
    if (r.current) {
      deps.store.setFolders(accountId, r.folders);
      return r.folders;
    }
  } catch {
    // Ignored: the next folders-changed event reads them again.
  }
  return null;
}

export function CreateFolderDialog({ accountId, parentId, onClose }: { accountId: string; parentId: number; onClose: () => void }) {
  const deps = useApp();
  const { store } = deps;
  const account = useAppState((s) => s.accounts[accountId]);
  const st = useAppState((s) => s.statuses[accountId]);
  const flat = useAppState((s) => accountTree(s, accountId).flat);
  const [name, setName] = useState("");
  const [locationId, setLocationId] = useState(parentId);
  // The display name of a chosen Location that disappeared, until another is chosen.
  const [vanished, setVanished] = useState<string | null>(null);
  const chosen = useRef<string>("");
  const all = useAppState((s) => accountFolders(s, accountId), (a, b) => a.length === b.length && a.every((f, i) => f === b[i]));
  const location = locationId ? all.find((f) => f.id === locationId) ?? null : null;
  useEffect(() => {
    if (location) chosen.current = folderDisplayName(location);
    else if (locationId) {
      setVanished(chosen.current || "?");
      setLocationId(0);
    }
  }, [location, locationId]);

  const block = !account
    ? { text: "This account no longer exists.", icon: "warning" }
    : (() => {
        const t = accountBlock("create", st, account.enabled);
        return t ? { text: t, icon: "wifiOff" } : null;
      })();
  const trimmed = name.trim();
  const problem = createProblem(trimmed, location, all, vanished);
  return (
    <FolderNameDialog
      title="Add folder"
      icon="folderPlus"
      email={account?.email ?? ""}
      block={block}
      name={name}
      onName={setName}
      problem={problem}
      quiet={!trimmed && vanished === null}
      resetError={locationId}
      extra={
        <label className="folder-field">
          <span>Location</span>
          <select
            value={String(locationId)}
            onChange={(e) => {
              setLocationId(Number(e.target.value));
              setVanished(null);
            }}
          >
            <option value="0">Top level</option>
            {flat
              .filter((n) => n.folder)
              .map((n) => (
                <option key={n.folder!.id} value={String(n.folder!.id)}>
                  {NBSP3.repeat(n.depth + 1) + folderDisplayName(n.folder!)}
                </option>
              ))}
          </select>
        </label>
      }
      submitLabel="Create"
      busyLabel="Creating…"
      fallbackFocus={() => document.getElementById("folder-row-" + parentId)}
      onClose={onClose}
      onSubmit={async (n) => {
        await mailApi.createFolder(accountId, location?.id ?? 0, n);
        await reloadFolders(deps, accountId);
        store.toast({ kind: "info", text: "Created folder " + n });
        onClose();
      }}
    />
  );
}

export function RenameFolderDialog({ accountId, folderId, onClose }: { accountId: string; folderId: number; onClose: () => void }) {
  const deps = useApp();
  const { store } = deps;
  const account = useAppState((s) => s.accounts[accountId]);
  const st = useAppState((s) => s.statuses[accountId]);
  const f = useAppState((s) => s.folders[folderId]);
  const all = useAppState((s) => accountFolders(s, accountId), (a, b) => a.length === b.length && a.every((x, i) => x === b[i]));
  const [name, setName] = useState(() => {
    const cur = store.getState().folders[folderId];
    if (!cur) return "";
    const i = cur.delimiter ? cur.name.lastIndexOf(cur.delimiter) : -1;
    return i < 0 ? cur.name : cur.name.slice(i + cur.delimiter.length);
  });
  const block = renameBlock(!!account, f ?? null, all, st, !!account?.enabled);
  const trimmed = name.trim();
  const problem = block || !f ? null : renameProblem(f, trimmed, all);
  const unchanged = !!f && problem === `The folder is already called “${trimmed}”.`;
  const hint = f ? renameHint(f, all) : null;
  return (
    <FolderNameDialog
      title="Rename folder"
      icon="pencil"
      email={account?.email ?? ""}
      block={block}
      name={name}
      onName={setName}
      problem={problem}
      quiet={!trimmed || unchanged}
      selectName
      hint={
        hint ? (
          <>
            <Icon name="folder" size={12} /> {hint.inside}
            {hint.subfolders ? <div>{hint.subfolders}</div> : null}
          </>
        ) : null
      }
      submitLabel="Save"
      busyLabel="Saving…"
      fallbackFocus={() => document.getElementById("folder-row-" + folderId)}
      onClose={onClose}
      onSubmit={async (n) => {
        await mailApi.renameFolder(accountId, folderId, n);
        await reloadFolders(deps, accountId);
        store.toast({ kind: "info", text: "Renamed to " + n });
        onClose();
      }}
    />
  );
}

export function DeleteFolderDialog({
  accountId,
  folderId,
  onClose,
  focusAfterDelete,
}: {
  accountId: string;
  folderId: number;
  onClose: () => void;
  // The row to focus once the folder is gone.
  focusAfterDelete?: () => HTMLElement | null;
}) {
  const deps = useApp();
  const { store } = deps;
  const f = useAppState((s) => s.folders[folderId]);
  const [name] = useState(() => (f ? folderDisplayName(f) : ""));
  const [busy, setBusy] = useState(false);
  const deleted = useRef(false);
  const busyNow = useRef(false);
  busyNow.current = busy;
  const cancel = () => {
    if (!busyNow.current) onClose();
  };
  const confirm = async () => {
    if (busyNow.current) return;
    busyNow.current = true;
    setBusy(true);
    try {
      await mailApi.deleteFolder(accountId, folderId);
    } catch (e) {
      const err = e as UiError;
      store.toast({ kind: "error", text: `Couldn't delete “${name}”: ${err.message}`, sticky: !err.retryable });
      onClose();
      return;
    }
    deleted.current = true;
    let list: Folder[];
    try {
      const r = await deps.folderReads.read(accountId);
      list = r.current ? r.folders : accountFolders(store.getState(), accountId);
    } catch {
      list = accountFolders(store.getState(), accountId);
    }
    store.setFolders(accountId, list.filter((x) => x.id !== folderId));
    const q = store.getState().view.query;
    if (q.accountId === accountId && q.folderId === folderId) {
      const inbox = accountInbox(store.getState(), accountId);
      store.setQuery({ ...q, folderId: inbox?.id ?? 0 }, { navigate: false });
    }
    store.toast({ kind: "info", text: "Deleted folder " + name });
    onClose();
  };
  return (
    <ConfirmDialog
      open
      title={`Delete folder “${name}”?`}
      body={<p>This can't be undone.</p>}
      confirmLabel="Delete"
      danger
      busy={busy}
      onConfirm={() => void confirm()}
      onCancel={cancel}
      focusOnClose={(opener) => (deleted.current ? [focusAfterDelete?.(), opener] : [opener, focusAfterDelete?.()])}
    />
  );
}

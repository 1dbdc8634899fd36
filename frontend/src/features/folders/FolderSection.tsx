// An account's folders: the folder actions, the tree, edit mode with its move
// tools and move bar, the folder menu and the folder dialogs.
import { memo, useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useApp, useAppState } from "../../page/context";
import type { Folder } from "../../generated/models";
import { Icon, Spinner } from "../../layout/Icon";
import { tooltip } from "../../lib/format";
import { shallowEqual } from "../../store/createStore";
import { folderOf } from "../../store/selectors";
import { folderDisplayName, roleIcon, siblingPlace, type FlatNode } from "./tree";
import { accountFolders, accountTree } from "./treeCache";
import { useLongPress } from "../common/longPress";
import { CreateFolderDialog, DeleteFolderDialog, RenameFolderDialog } from "./FolderDialogs";
import { FolderMenu, type MenuAnchor } from "./FolderMenu";
import { menuModel, renameRefusal, type MenuAction } from "./model";
import "./folders.css";

const NO_BADGE = new Set(["trash", "junk", "sent", "drafts"]);
const NO_FOLDERS: Folder[] = [];

interface RowProps {
  accountId: string;
  folderId: number;
  label: string;
  fullName: string;
  depth: number;
  mobile: boolean;
  editing: boolean;
  first: boolean;
  last: boolean;
  onChoose: (id: number) => void;
  onMenu: (id: number, anchor: MenuAnchor) => void;
  onMove: (id: number, dir: -1 | 1) => void;
}

// One row; it reads its own folder so a count change redraws only this row.
export const FolderRow = memo(function FolderRow(p: RowProps) {
  const f = useAppState((s) => (p.folderId ? s.folders[p.folderId] : undefined));
  const selected = useAppState((s) => !!p.folderId && !s.view.search && s.view.query.accountId === p.accountId && s.view.query.folderId === p.folderId);
  const syncing = useAppState((s) => !!p.folderId && (!!s.syncing[p.folderId] || !!s.folders[p.folderId]?.syncing));
  const colour = useAppState((s) => s.accounts[p.accountId]?.color || "");
  const row = useRef<HTMLButtonElement>(null);
  const name = f ? folderDisplayName(f) : p.label;
  const disabled = !f || !f.selectable;
  const anchorOf = (): MenuAnchor => {
    const r = row.current!.getBoundingClientRect();
    return { x: r.left + 16, top: r.top, bottom: r.bottom };
  };
  const unseen = f && !NO_BADGE.has(f.role) ? f.unseen : 0;
  // On the phone a long press opens the folder menu when the finger lifts.
  useLongPress(row, p.mobile && !!f, { onRelease: () => p.onMenu(p.folderId, anchorOf()) });
  return (
    <li className={"folder-item" + (selected ? " selected" : "")}>
      <button
        ref={row}
        type="button"
        id={p.folderId ? "folder-row-" + p.folderId : undefined}
        className={"folder-row" + (selected ? " selected" : "") + (f && f.unseen > 0 ? " unread" : "")}
        style={{ paddingLeft: 14 + 14 * p.depth }}
        disabled={disabled && !f}
        aria-disabled={disabled || undefined}
        aria-current={selected ? "page" : undefined}
        aria-keyshortcuts={!p.mobile && f ? "Shift+F10" : undefined}
        title={tooltip(f?.syncError ? p.fullName + ": " + f.syncError : p.fullName)}
        onClick={() => {
          if (!disabled) p.onChoose(p.folderId);
        }}
        onContextMenu={(e) => {
          e.preventDefault();
          if (!f) return;
          p.onMenu(p.folderId, { x: e.clientX, top: e.clientY, bottom: e.clientY });
        }}
        onKeyDown={(e) => {
          if (!f) return;
          if (e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey)) {
            e.preventDefault();
            p.onMenu(p.folderId, anchorOf());
          }
        }}
      >
        <Icon name={roleIcon(f?.role ?? "")} size={16} className={selected && f?.role === "inbox" && colour ? "tinted" : undefined} />
        <span className={"folder-name" + (unseen > 0 ? " bold" : "")} style={selected && f?.role === "inbox" && colour ? { color: colour } : undefined}>
          {name}
        </span>
        {syncing ? <Spinner size={12} /> : null}
        {f?.syncError ? <Icon name="warning" size={12} title={f.syncError} className="tone-bad" /> : null}
        {unseen > 0 ? <span className="badge">{unseen}</span> : null}
      </button>
      {p.editing && f ? (
        <span className="folder-tools">
          <button
            type="button"
            className="btn icon"
            data-move={p.folderId + ":up"}
            aria-label={`Move ${name} up`}
            title={tooltip(`Move “${name}” up`)}
            disabled={p.first}
            onClick={() => p.onMove(p.folderId, -1)}
          >
            <Icon name="arrowUp" size={14} />
          </button>
          <button
            type="button"
            className="btn icon"
            data-move={p.folderId + ":down"}
            aria-label={`Move ${name} down`}
            title={tooltip(`Move “${name}” down`)}
            disabled={p.last}
            onClick={() => p.onMove(p.folderId, 1)}
          >
            <Icon name="arrowDown" size={14} />
          </button>
          <button
            type="button"
            className="btn icon"
            aria-label={`Edit ${name}`}
            title={tooltip(`Edit “${name}”: rename, move, delete…`)}
            onClick={(e) => {
              const r = e.currentTarget.getBoundingClientRect();
              p.onMenu(p.folderId, { x: r.left, top: r.top, bottom: r.bottom });
            }}
          >
            <Icon name="dots" size={14} />
          </button>
        </span>
      ) : null}
    </li>
  );
});

interface MenuState {
  folderId: number;
  anchor: MenuAnchor;
}

function focusRow(id: number | null) {
  if (id) document.getElementById("folder-row-" + id)?.focus();
}

// The nearest selectable folder above in the tree, else below.
function neighbourOf(flat: FlatNode[], folderId: number): number | null {
  const i = flat.findIndex((n) => n.folder?.id === folderId);
  for (let j = i - 1; j >= 0; j--) if (flat[j].folder?.selectable) return flat[j].folder!.id;
  for (let j = i + 1; j < flat.length; j++) if (flat[j].folder?.selectable) return flat[j].folder!.id;
  return null;
}

export function FolderSection({
  accountId,
  mobile,
  active,
  search,
}: {
  accountId: string;
  mobile: boolean;
  active: boolean;
  search: ReactNode;
}) {
  const { store, orderer } = useApp();
  const loaded = useAppState((s) => s.foldersByAccount[accountId] !== undefined);
  const flat = useAppState((s) => accountTree(s, accountId).flat);
  const enabled = useAppState((s) => !!s.accounts[accountId]?.enabled);
  const [editing, setEditing] = useState(false);
  const [moving, setMoving] = useState<number | null>(null);
  const [menu, setMenu] = useState<MenuState | null>(null);
  const [renaming, setRenaming] = useState<number | null>(null);
  const [creating, setCreating] = useState<{ parentId: number } | null>(null);
  const [deleting, setDeleting] = useState<{ folderId: number; neighbour: number | null } | null>(null);
  const [said, setSaid] = useState("");

  // Leaving the phone's account screen ends edit mode, the menu and moving.
  useEffect(() => {
    if (active) return;
    setEditing(false);
    setMoving(null);
    setMenu(null);
  }, [active]);

  const editable = useAppState((s) => {
    const folders = accountFolders(s, accountId);
    return folders.length > 1 || folders.some((f) => !renameRefusal(f, folders));
  });
  const canEdit = loaded && (editing || editable);

  const choose = useCallback(
    (id: number) => store.setQuery({ accountId, folderId: id, unreadOnly: false, flaggedOnly: false }, { navigate: mobile }),
    [store, accountId, mobile],
  );
  const openMenu = useCallback((id: number, anchor: MenuAnchor) => setMenu({ folderId: id, anchor }), []);

  const move = useCallback(
    (id: number, dir: -1 | 1, where: "tools" | "bar" = "tools") => {
      const r = orderer.move(accountId, id, dir);
      if (!r) return;
      const f = store.getState().folders[id];
      setSaid(`${f ? folderDisplayName(f) : ""} moved ${dir < 0 ? "up" : "down"}, ${r.place.index + 1} of ${r.place.count}`);
      requestAnimationFrame(() => {
        // The move bar carries buttons of the same names as the row's tools.
        const scope = where === "bar" ? ".move-bar " : ".folder-tools ";
        const want = (d: string) => document.querySelector<HTMLButtonElement>(`${scope}[data-move="${id}:${d}"]`);
        const same = want(dir < 0 ? "up" : "down");
        const other = want(dir < 0 ? "down" : "up");
        if (same && !same.disabled) same.focus();
        else if (other && !other.disabled) other.focus();
        else focusRow(id);
      });
    },
    [orderer, accountId, store],
  );
  const moveFromTools = useCallback((id: number, dir: -1 | 1) => move(id, dir, "tools"), [move]);

  const runAction = (action: MenuAction, folderId: number) => {
    setMenu(null);
    focusRow(folderId);
    switch (action) {
      case "newSubfolder":
        setCreating({ parentId: folderId });
        break;
      case "rename":
        setRenaming(folderId);
        break;
      case "delete":
        setDeleting({ folderId, neighbour: neighbourOf(flat, folderId) });
        break;
      case "moveUp":
      case "moveDown":
        setMoving(folderId);
        move(folderId, action === "moveUp" ? -1 : 1, "bar");
        break;
      case "resetOrder":
        void orderer.reset(accountId);
        break;
    }
  };

  const roots = useAppState((s) => accountTree(s, accountId).roots);
  const menuFolder = useAppState((s) => (menu ? folderOf(s, menu.folderId) : undefined));
  const menuFolders = useAppState((s) => (menu ? accountFolders(s, accountId) : NO_FOLDERS), shallowEqual);

  const actions = (
    <div className="folder-actions">
      <button
        type="button"
        className="btn"
        title="Create a folder in this account"
        disabled={!loaded}
        onClick={() => setCreating({ parentId: 0 })}
      >
        <Icon name="folderPlus" size={14} /> Add folder
      </button>
      <button
        type="button"
        className={"btn" + (editing ? " folder-pressed" : "")}
        aria-pressed={editing}
        title={!canEdit ? "Nothing to rename or move yet" : editing ? "Finish editing folders" : "Rename, move or delete folders"}
        disabled={!canEdit}
        onClick={() => {
          setEditing((v) => !v);
          setMoving(null);
        }}
      >
        <Icon name={editing ? "check" : "pencil"} size={14} /> {editing ? "Done" : "Edit folders"}
      </button>
    </div>
  );

  let content;
  if (!loaded) {
    content = (
      <div className="folders-loading">
        <Spinner size={14} /> Loading folders…
      </div>
    );
  } else if (flat.length === 0) {
    content = <div className="folders-empty">No folders yet</div>;
  } else {
    content = (
      <ul className="folder-tree" aria-label="Folders">
        {flat.map((n) => {
          const id = n.folder?.id ?? 0;
          const place = id && editing ? siblingPlace(roots, id) : null;
          return (
            <FolderRow
              key={n.fullName + ":" + id}
              accountId={accountId}
              folderId={id}
              label={n.label}
              fullName={n.fullName}
              depth={n.depth}
              mobile={mobile}
              editing={editing}
              first={!!place && place.index === 0}
              last={!!place && place.index === place.count - 1}
              onChoose={choose}
              onMenu={openMenu}
              onMove={moveFromTools}
            />
          );
        })}
      </ul>
    );
  }

  return (
    <div className={"folder-section" + (enabled ? "" : " disabled")}>
      {mobile ? <div className="folder-actions-head">{actions}</div> : null}
      <div className="folders-toolbar">
        {search}
        {!mobile ? actions : null}
      </div>
      {moving !== null ? <MoveBar accountId={accountId} folderId={moving} onMove={(d) => move(moving, d, "bar")} onDone={() => { setMoving(null); focusRow(moving); }} /> : null}
      {content}
      <div className="visually-hidden" role="status" aria-live="polite">
        {said}
      </div>
      {menu && menuFolder ? (
        <FolderMenu
          label={folderDisplayName(menuFolder)}
          model={menuModel(menuFolder, menuFolders, roots)}
          mobile={mobile}
          anchor={menu.anchor}
          row={() => document.getElementById("folder-row-" + menu.folderId)}
          onAction={(a) => runAction(a, menu.folderId)}
          onClose={(refocus) => {
            const id = menu.folderId;
            setMenu(null);
            if (refocus) focusRow(id);
          }}
        />
      ) : null}
      {creating ? (
        <CreateFolderDialog accountId={accountId} parentId={creating.parentId} onClose={() => setCreating(null)} />
      ) : null}
      {renaming !== null ? <RenameFolderDialog accountId={accountId} folderId={renaming} onClose={() => setRenaming(null)} /> : null}
      {deleting ? (
        <DeleteFolderDialog
          accountId={accountId}
          folderId={deleting.folderId}
          onClose={() => setDeleting(null)}
          focusAfterDelete={() => (deleting.neighbour ? document.getElementById("folder-row-" + deleting.neighbour) : null)}
        />
      ) : null}
    </div>
  );
}

function MoveBar({ accountId, folderId, onMove, onDone }: { accountId: string; folderId: number; onMove: (d: -1 | 1) => void; onDone: () => void }) {
  const f = useAppState((s) => s.folders[folderId]) as Folder | undefined;
  const place = useAppState((s) => {
    const p = siblingPlace(accountTree(s, accountId).roots, folderId);
    return p ? p.index + ":" + p.count : "";
  });
  if (!f) return null;
  const name = folderDisplayName(f);
  const [i, n] = place ? place.split(":").map(Number) : [-1, 0];
  const where = place ? `${i + 1} of ${n}` : "";
  return (
    <div
      className="move-bar"
      role="toolbar"
      aria-label={where ? `Moving “${name}” · ${where}` : `Moving “${name}”`}
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          onDone();
        }
      }}
    >
      <span className="move-name">Moving “{name}”</span>
      {where ? <span className="move-place">{where}</span> : null}
      <button type="button" className="btn icon" data-move={folderId + ":up"} aria-label={`Move ${name} up`} title="Move up" disabled={!place || i <= 0} onClick={() => onMove(-1)}>
        <Icon name="arrowUp" size={14} />
      </button>
      <button
        type="button"
        className="btn icon"
        data-move={folderId + ":down"}
        aria-label={`Move ${name} down`}
        title="Move down"
        disabled={!place || i >= n - 1}
        onClick={() => onMove(1)}
      >
        <Icon name="arrowDown" size={14} />
      </button>
      <button type="button" className="btn" title="Stop moving (Esc)" onClick={onDone}>
        Done
      </button>
    </div>
  );
}


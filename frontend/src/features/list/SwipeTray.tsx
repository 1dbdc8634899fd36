// The actions a swiped message row reveals; the swipe controller sets its width.
import { forwardRef } from "react";
import { Icon } from "../../layout/Icon";
import "./list.css";

export type TrayAction = "move" | "archive" | "restore" | "delete";

export const SwipeTray = forwardRef<HTMLDivElement, { inTrash: boolean; onAction: (a: TrayAction) => void }>(function SwipeTray(
  { inTrash, onAction },
  ref,
) {
  const button = (action: TrayAction, label: string, icon: string, extra = "") => (
    <button
      type="button"
      className={"tray-btn " + action + extra}
      aria-label={label}
      title={label}
      onClick={(e) => {
        e.stopPropagation();
        onAction(action);
      }}
    >
      <Icon name={icon} size={18} />
      <span className="tray-label">{label}</span>
    </button>
  );
  return (
    <div ref={ref} className="swipe-tray" role="group" aria-label="Message actions">
      {button("move", "Move", "move")}
      {inTrash ? button("restore", "Restore", "undo") : button("archive", "Archive", "archive")}
      {button("delete", "Delete", "trash", " main")}
    </div>
  );
});

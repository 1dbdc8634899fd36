// The actions a swiped message row reveals; the swipe controller sets its width.
import { forwardRef } from "react";
import { Icon } from "../../layout/Icon";
import { actionLooks } from "../actions/messageActions";
import "./list.css";

export type TrayAction = "move" | "archive" | "restore" | "delete";

export const SwipeTray = forwardRef<HTMLDivElement, { inTrash: boolean; onAction: (a: TrayAction) => void }>(function SwipeTray(
  { inTrash, onAction },
  ref,
) {
  const looks = actionLooks("tray", { keys: [], inTrash });
  return (
    <div ref={ref} className="swipe-tray" role="group" aria-label="Message actions">
      {looks.map((a, i) =>
        a === "-" ? null : (
          <button
            key={a.id}
            type="button"
            // (the last is the one a far swipe does)
            className={"tray-btn " + a.id + (i === looks.length - 1 ? " main" : "")}
            aria-label={a.label}
            title={a.label}
            onClick={(e) => {
              e.stopPropagation();
              onAction(a.id as TrayAction);
            }}
          >
            <Icon name={a.icon} size={18} />
            <span className="tray-label">{a.label}</span>
          </button>
        ),
      )}
    </div>
  );
});

// The reader's toolbar over one message: its actions (drawn from the
// message actions' table), the offline and pending marks and View source.
import type { MessageDetail, MessageSummary } from "../../generated/models";
import { Icon, Spinner } from "../../layout/Icon";
import type { MessageKey } from "../../store/keys";
import { drawActions, type ActionEnv } from "../actions/messageActions";
import { MovePicker } from "../actions/MovePicker";
import type { ReaderLoadState } from "./readerModel";

function ToolButton({
  label,
  title,
  icon,
  onClick,
  pressed,
  disabled,
  danger,
}: {
  label: string;
  title: string;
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
      title={title}
      aria-label={label}
      aria-pressed={pressed}
      disabled={disabled}
      onClick={onClick}
    >
      <Icon name={icon} />
    </button>
  );
}

export function ReaderToolbar({
  messageKey,
  shown,
  draft,
  inTrash,
  env,
  pickerShown,
  load,
  sourceBusy,
  onViewSource,
}: {
  messageKey: MessageKey;
  shown: MessageSummary | MessageDetail;
  draft: boolean;
  inTrash: boolean;
  // (its move picker opens in the toolbar)
  env: ActionEnv;
  pickerShown: boolean;
  load: ReaderLoadState;
  sourceBusy: boolean;
  onViewSource: () => void;
}) {
  const target = { keys: [messageKey], inTrash, draft, flagged: shown.flagged, seen: shown.seen };
  return (
    <div className="reader-toolbar" role="toolbar" aria-label="Message actions">
      {drawActions("reader", target, env).map((a, i) => {
        if (a === "-") return <span key={"-" + i} className="reader-tool-sep" />;
        const button = (
          <ToolButton
            key={a.id}
            label={a.label}
            title={a.title ?? a.label}
            icon={a.icon}
            pressed={a.pressed}
            disabled={a.disabled || undefined}
            danger={a.danger}
            onClick={a.run}
          />
        );
        return a.id === "move" ? (
          <span key={a.id} className="move-host">
            {button}
            {pickerShown ? <MovePicker keys={[messageKey]} /> : null}
          </span>
        ) : (
          button
        );
      })}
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
      <button type="button" className="btn" disabled={sourceBusy} onClick={onViewSource}>
        {sourceBusy ? <Spinner /> : <Icon name="code" />} View source
      </button>
    </div>
  );
}

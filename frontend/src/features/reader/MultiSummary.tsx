// The reader's summary of a multi-selection: how many messages are chosen
// and their actions (drawn from the message actions' table).
import { countPhrase } from "../../lib/format";
import { Icon } from "../../layout/Icon";
import type { MessageKey } from "../../store/keys";
import { drawActions } from "../actions/messageActions";
import { MovePicker, useMovePickerHost } from "../actions/MovePicker";
import { useActionEnv } from "../actions/useActionEnv";

export function MultiSummary({ keys }: { keys: MessageKey[] }) {
  const picker = useMovePickerHost();
  const env = useActionEnv(() => picker.open());
  const drawn = drawActions("readerSelection", { keys, inTrash: false }, env);
  return (
    <div className="reader-multi">
      <p className="reader-multi-count">{countPhrase(keys.length, "message")} selected</p>
      <div className="reader-multi-actions">
        {drawn.map((a) => {
          if (a === "-") return null;
          const button = (
            <button
              key={a.id}
              type="button"
              className={a.danger ? "btn danger" : "btn"}
              disabled={a.id === "move" ? a.disabled : undefined}
              onClick={a.run}
            >
              <Icon name={a.icon} />
              {" " + a.label}
            </button>
          );
          return a.id === "move" ? (
            <span key={a.id} className="move-host">
              {button}
              {picker.shown && !a.disabled ? <MovePicker keys={keys} /> : null}
            </span>
          ) : (
            button
          );
        })}
      </div>
    </div>
  );
}

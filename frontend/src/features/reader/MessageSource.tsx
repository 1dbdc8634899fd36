// A message's source: loading it for the shown message (a load that comes
// back after the message changed is dropped) and the dialog that shows it.
import { useEffect, useRef, useState } from "react";
import { mailApi } from "../../api/facades";
import { normalizeError } from "../../api/errors";
import type { MessageRef } from "../../generated/models";
import type { AppStore } from "../../store/appStore";
import type { MessageKey } from "../../store/keys";
import { Modal } from "../common/Modal";

export function SourceDialog({ subject, text, onClose }: { subject: string; text: string; onClose: () => void }) {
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

export interface MessageSourceState {
  // The loaded source, or null when none is shown.
  text: string | null;
  busy: boolean;
  load(ref: MessageRef): Promise<void>;
  close(): void;
}

// The source of the message shown under `key`; a new key drops it.
export function useMessageSource(key: MessageKey | null, store: AppStore): MessageSourceState {
  const [text, setText] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const gen = useRef(0);
  useEffect(() => {
    setText(null);
    gen.current++;
    setBusy(false);
  }, [key]);
  const load = async (ref: MessageRef) => {
    if (busy) return;
    const mine = ++gen.current;
    setBusy(true);
    try {
      const source = await mailApi.rawSource(ref);
      if (mine === gen.current) setText(source);
    } catch (e) {
      if (mine === gen.current) {
        store.toast({ kind: "error", text: "Couldn't load the source: " + normalizeError(e).message });
      }
    } finally {
      if (mine === gen.current) setBusy(false);
    }
  };
  return { text, busy, load, close: () => setText(null) };
}

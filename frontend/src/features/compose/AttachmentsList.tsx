// The attachments of a sheet: chips, "Attach…" through the system's file
// dialog, dropped files, the total and the size warning.
import { useEffect, useState, type DragEvent } from "react";
import { composeApi } from "../../api/facades";
import { normalizeError } from "../../api/errors";
import type { ComposeAttachment } from "../../generated/models";
import { size, tooltip } from "../../lib/format";
import { Icon, Spinner } from "../../layout/Icon";
import { ATTACHMENT_WARN_BYTES } from "./composer";

export function addAttachments(list: ComposeAttachment[], add: ComposeAttachment[]): ComposeAttachment[] {
  const out = [...list];
  for (const a of add) {
    if (a.path && out.some((x) => x.path === a.path)) continue;
    out.push(a);
  }
  return out;
}

export function AttachmentsList({
  list,
  onChange,
  acceptDrops = true,
  error,
}: {
  list: ComposeAttachment[];
  onChange: (list: ComposeAttachment[]) => void;
  acceptDrops?: boolean;
  error?: string;
}) {
  const [picking, setPicking] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const [over, setOver] = useState(false);
  const current = { list, onChange };
  const inspect = async (paths: string[]) => {
    const clean = paths.filter((p) => typeof p === "string" && p !== "");
    if (clean.length === 0) return;
    try {
      const found = await composeApi.inspectFiles(clean);
      current.onChange(addAttachments(current.list, found));
      setProblem(null);
    } catch (e) {
      setProblem(normalizeError(e).message);
    }
  };
  useEffect(() => {
    const on = (e: Event) => {
      const d = (e as CustomEvent).detail;
      if (Array.isArray(d)) void inspect(d.filter((p): p is string => typeof p === "string"));
    };
    window.addEventListener("ui:files-dropped", on);
    return () => window.removeEventListener("ui:files-dropped", on);
  });
  const pick = async () => {
    setPicking(true);
    try {
      const chosen = await composeApi.pickAttachments();
      if (chosen.length) onChange(addAttachments(list, chosen));
      setProblem(null);
    } catch (e) {
      const err = normalizeError(e);
      if (err.code !== "cancelled") setProblem(err.message);
    } finally {
      setPicking(false);
    }
  };
  const total = list.reduce((n, a) => n + (a.size > 0 ? a.size : 0), 0);
  const drop = (e: DragEvent) => {
    e.preventDefault();
    setOver(false);
    const paths = Array.from(e.dataTransfer.files)
      .map((f) => (f as File & { path?: string }).path ?? "")
      .filter(Boolean);
    void inspect(paths);
  };
  return (
    <div
      className={"compose-attachments" + (over ? " drop-over" : "")}
      onDragOver={acceptDrops ? (e) => (e.preventDefault(), setOver(true)) : undefined}
      onDragLeave={acceptDrops ? () => setOver(false) : undefined}
      onDrop={acceptDrops ? drop : undefined}
    >
      <ul className="compose-attachment-list">
        {list.map((a, i) => (
          <li key={(a.path ?? "") + i} className="compose-attachment-chip" title={tooltip(a.path || a.filename)}>
            <Icon name="attachment" />
            <span className="attachment-name">{a.filename}</span>
            <span className="compose-attachment-size">{size(a.size)}</span>
            <button
              type="button"
              className="chip-remove"
              aria-label={"Remove " + a.filename}
              onClick={() => onChange(list.filter((x) => x !== a))}
            >
              <Icon name="close" size={12} />
            </button>
          </li>
        ))}
      </ul>
      <button type="button" className="btn" disabled={picking} onClick={() => void pick()}>
        {picking ? <Spinner /> : <Icon name="attachment" />} Attach…
      </button>
      {list.length > 1 ? <span className="attachments-total">{size(total)} total</span> : null}
      {total > ATTACHMENT_WARN_BYTES ? (
        <p className="compose-field-warning">Attachments exceed 50 MB; the server will refuse this message.</p>
      ) : null}
      {error ? <p className="field-error compose-field-error">{error}</p> : null}
      {problem ? <p className="field-error compose-field-error">{problem}</p> : null}
    </div>
  );
}

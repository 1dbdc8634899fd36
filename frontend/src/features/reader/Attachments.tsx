// The shown message's attachments: a chip for each that opens it (a picture
// with its thumbnail) and saves it, under their count and total size.
import { useState } from "react";
import { mailApi } from "../../api/facades";
import { normalizeError } from "../../api/errors";
import { useApp } from "../../page/context";
import type { Attachment, MessageDetail, MessageSummary } from "../../generated/models";
import { countPhrase, size, tooltip } from "../../lib/format";
import { Icon, Spinner } from "../../layout/Icon";
import { attachmentIcon, attachmentLabel, visibleAttachments } from "./attachments";

function AttachmentChip({ a, message }: { a: Attachment; message: MessageSummary }) {
  const { store } = useApp();
  const [busy, setBusy] = useState<"open" | "save" | null>(null);
  const [thumbBroken, setThumbBroken] = useState(false);
  const label = attachmentLabel(a);
  const ref = { accountId: message.accountId, folderId: message.folderId, uid: message.uid, part: a.part };
  const run = async (kind: "open" | "save") => {
    setBusy(kind);
    try {
      if (kind === "open") await mailApi.openAttachment(ref);
      else {
        const path = await mailApi.saveAttachment(ref);
        if (path) store.toast({ kind: "info", text: `Saved ${label} to ${path}` });
      }
    } catch (e) {
      const err = normalizeError(e);
      store.toast({
        kind: "error",
        text: `Couldn't ${kind === "open" ? "open" : "save"} ${label}: ${err.message}`,
        sticky: !err.retryable,
      });
    } finally {
      setBusy(null);
    }
  };
  const icon = attachmentIcon(a.contentType);
  return (
    <li className="attachment-chip" title={tooltip(`${label} · ${a.contentType} · ${size(a.size)}`)}>
      <button type="button" className="attachment-open" disabled={busy !== null} onClick={() => void run("open")}>
        {busy === "open" ? (
          <Spinner />
        ) : icon === "image" && a.url && !thumbBroken ? (
          <img className="attachment-thumb" src={a.url} alt="" loading="lazy" onError={() => setThumbBroken(true)} />
        ) : (
          <Icon name={icon} />
        )}
        <span className="attachment-name">{label}</span>
        <span className="attachment-size">{size(a.size)}</span>
      </button>
      <button
        type="button"
        className="btn icon"
        title="Save…"
        aria-label={`Save ${label}`}
        disabled={busy !== null}
        onClick={() => void run("save")}
      >
        {busy === "save" ? <Spinner /> : <Icon name="download" />}
      </button>
    </li>
  );
}

export function Attachments({ detail }: { detail: MessageDetail }) {
  const list = visibleAttachments(detail.attachments);
  if (list.length === 0) return null;
  const total = list.reduce((n, a) => n + (a.size > 0 ? a.size : 0), 0);
  return (
    <section className="reader-attachments" aria-label="Attachments">
      <h3 className="attachments-title">
        {countPhrase(list.length, "attachment")}
        {total > 0 ? " · " + size(total) : ""}
      </h3>
      <ul className="attachment-list">
        {list.map((a) => (
          <AttachmentChip key={a.part} a={a} message={detail} />
        ))}
      </ul>
    </section>
  );
}

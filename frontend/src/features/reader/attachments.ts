// What the reader shows of a message's attachments.
import type { Attachment } from "../../generated/models";

// Inline parts with a content id are already embedded in the shown HTML.
export function visibleAttachments(list: Attachment[] | null | undefined): Attachment[] {
  return (list ?? []).filter((a) => !(a.inline && a.contentId));
}

export function attachmentLabel(a: Attachment): string {
  return a.filename || "part " + a.part;
}

export function attachmentIcon(contentType: string): "image" | "mail" | "code" | "attachment" {
  const t = (contentType || "").toLowerCase();
  if (t.startsWith("image/")) return "image";
  if (t === "message/rfc822") return "mail";
  if (t.startsWith("text/") || t.includes("json") || t.includes("xml")) return "code";
  return "attachment";
}

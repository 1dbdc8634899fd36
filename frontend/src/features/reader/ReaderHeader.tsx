// The shown message's header: subject, sender, recipients and date, the
// details it opens (every address, the account and folder, the message's
// id) and the bar that offers the remote images it blocked.
import type { Account, Folder, MessageDetail, MessageSummary } from "../../generated/models";
import { addressList, displayName, fullAddress, longDate } from "../../lib/format";
import { Icon, Spinner } from "../../layout/Icon";
import { SenderAvatar } from "../common/SenderAvatar";
import { folderDisplayName } from "../folders/tree";

function Details({
  shown,
  detail,
  account,
  folder,
}: {
  shown: MessageSummary | MessageDetail;
  detail: MessageDetail | undefined;
  account: Account | undefined;
  folder: Folder | undefined;
}) {
  const from = shown.from ?? { name: "", address: "" };
  const to = shown.to ?? [];
  const cc = detail?.cc ?? [];
  const when = shown.date || shown.internalDate;
  return (
    <dl className="reader-details selectable">
      <dt>From</dt>
      <dd>{fullAddress(from)}</dd>
      <dt>To</dt>
      <dd>{to.length ? to.map(fullAddress).join(", ") : "—"}</dd>
      {cc.length ? (
        <>
          <dt>Cc</dt>
          <dd>{cc.map(fullAddress).join(", ")}</dd>
        </>
      ) : null}
      {detail?.bcc?.length ? (
        <>
          <dt>Bcc</dt>
          <dd>{detail.bcc.map(fullAddress).join(", ")}</dd>
        </>
      ) : null}
      {detail?.replyTo?.length ? (
        <>
          <dt>Reply-To</dt>
          <dd>{detail.replyTo.map(fullAddress).join(", ")}</dd>
        </>
      ) : null}
      <dt>Date</dt>
      <dd>{longDate(when)}</dd>
      {account ? (
        <>
          <dt>Account</dt>
          <dd>
            {account.name}
            {folder ? " · " + folderDisplayName(folder) : ""}
          </dd>
        </>
      ) : null}
      {shown.messageId ? (
        <>
          <dt>Message-ID</dt>
          <dd>{shown.messageId}</dd>
        </>
      ) : null}
      {detail?.listUnsubscribe ? (
        <>
          <dt>Unsubscribe</dt>
          <dd>{detail.listUnsubscribe}</dd>
        </>
      ) : null}
    </dl>
  );
}

export function ReaderHeader({
  shown,
  detail,
  account,
  folder,
  detailsOpen,
  onToggleDetails,
  remoteLoading,
  onLoadRemote,
}: {
  shown: MessageSummary | MessageDetail;
  detail: MessageDetail | undefined;
  account: Account | undefined;
  folder: Folder | undefined;
  detailsOpen: boolean;
  onToggleDetails: () => void;
  remoteLoading: boolean;
  onLoadRemote: () => void;
}) {
  const from = shown.from ?? { name: "", address: "" };
  const to = shown.to ?? [];
  const cc = detail?.cc ?? [];
  const when = shown.date || shown.internalDate;
  const iso = when && Number.isFinite(new Date(when).getTime()) ? new Date(when).toISOString() : undefined;
  return (
    <>
      <header className="reader-header">
        <h1 className="reader-subject selectable">{shown.subject || "(no subject)"}</h1>
        <div className="reader-from-line">
          <SenderAvatar sender={from} size={40} enabled={folder?.role !== "junk"} />
          <div className="reader-from">
            <div>
              <span className="reader-sender">{displayName(from)}</span>
              {from.address ? <span className="reader-address"> &lt;{from.address}&gt;</span> : null}
            </div>
            <div className="reader-to">
              {"to " + (to.length ? addressList(to, 3) : "(undisclosed recipients)")}
              {cc.length ? ", cc " + addressList(cc, 2) : ""}
              <button type="button" className="reader-link-btn" onClick={onToggleDetails}>
                {detailsOpen ? "Hide details" : "Details"}
              </button>
            </div>
          </div>
          <time className="reader-date" dateTime={iso}>
            {longDate(when)}
          </time>
        </div>
        {detailsOpen ? <Details shown={shown} detail={detail} account={account} folder={folder} /> : null}
      </header>
      {detail && detail.hasBlockedRemote && !detail.remoteAllowed ? (
        <div className="remote-bar" role="status">
          <span>Remote images were blocked to protect your privacy.</span>
          <button type="button" className="btn" disabled={remoteLoading} onClick={onLoadRemote}>
            {remoteLoading ? <Spinner /> : <Icon name="image" />} Load remote images
          </button>
        </div>
      ) : null}
    </>
  );
}

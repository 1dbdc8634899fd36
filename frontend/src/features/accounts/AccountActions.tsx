// The selected account's actions in the accounts dialog: reconnect (while it
// is enabled and not connected), moving its password from the file to the
// system keychain, and delete.
import { accountsApi } from "../../api/facades";
import type { Account, AccountStatus } from "../../generated/models";
import { Icon, Spinner } from "../../layout/Icon";
import { useApp } from "../../page/context";

export interface AccountActionsProps {
  account: Account;
  status: AccountStatus | undefined;
  busy: string;
  work: (key: string, failure: string, run: () => Promise<void>) => Promise<void>;
  reload: () => Promise<void>;
  onDelete: () => void;
}

export function AccountActions({ account, status, busy, work, reload, onDelete }: AccountActionsProps) {
  const { store } = useApp();
  return (
    <div className="account-actions">
      {account.enabled && !["online", "connecting", "syncing"].includes(status?.state ?? "") ? (
        <button
          type="button"
          className="btn"
          disabled={busy === "reconnect-" + account.id}
          onClick={() =>
            work("reconnect-" + account.id, "Couldn't reconnect", async () => {
              await accountsApi.reconnect(account.id);
              store.toast({ kind: "info", text: "Reconnecting " + account.email + "…" });
            })
          }
        >
          {busy === "reconnect-" + account.id ? <Spinner /> : <Icon name="refresh" />} Reconnect
        </button>
      ) : null}
      {account.secretBackend === "file" ? (
        <button
          type="button"
          className="btn"
          disabled={busy === "keyring-" + account.id}
          onClick={() =>
            work("keyring-" + account.id, "Couldn't move the password", async () => {
              const where = await accountsApi.moveSecretsToKeyring(account.id);
              await reload();
              if (where === "keyring") store.toast({ kind: "info", text: "Password moved to the system keychain" });
              else
                store.toast({
                  kind: "error",
                  text: "The system keychain is unavailable; the password stays in the file",
                  sticky: true,
                });
            })
          }
        >
          <Icon name="key" /> Move to keyring
        </button>
      ) : null}
      <button type="button" className="btn danger" onClick={() => onDelete()}>
        <Icon name="trash" /> Delete
      </button>
    </div>
  );
}

// The dialogs slice: whether the accounts dialog (and which account in it),
// the move picker and the delete confirmation are open; its operations.
import type { Store } from "./createStore";
import type { MessageKey } from "./keys";
import type { AppState } from "./state";

export interface DialogOps {
  openAccounts(accountId: string | null): void;
  closeAccounts(): void;
  setMovePicker(on: boolean): void;
  setConfirmDelete(keys: MessageKey[] | null): void;
}

export function dialogOps({ setState }: Store<AppState>): DialogOps {
  return {
    openAccounts(accountId) {
      setState((s) => ({
        dialogs: { ...s.dialogs, accounts: true, editingAccountId: accountId, accountsRequest: s.dialogs.accountsRequest + 1 },
      }));
    },
    closeAccounts: () => setState((s) => ({ dialogs: { ...s.dialogs, accounts: false, editingAccountId: null } })),
    setMovePicker(on) {
      setState((s) => (s.dialogs.movePicker === on ? {} : { dialogs: { ...s.dialogs, movePicker: on } }));
    },
    setConfirmDelete(keys) {
      setState((s) => (s.dialogs.confirmDelete === keys ? {} : { dialogs: { ...s.dialogs, confirmDelete: keys } }));
    },
  };
}

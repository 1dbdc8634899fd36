// Confirms the deletion of one account: a one-use token from the device or
// the account's password, presented at once to `delete`.
import { useCallback, useEffect, useLayoutEffect, useReducer, useRef, useState, type FormEvent } from "react";
import { accountsApi } from "../../api/facades";
import { normalizeError } from "../../api/errors";
import { useAppState } from "../../page/context";
import { Icon, Spinner } from "../../layout/Icon";
import { isPhoneLayout } from "../../store/selectors";
import {
  PROBE_WAIT_MS,
  canCancel,
  deleteReducer,
  deviceMethod,
  isBusy,
  runConfirmation,
  startState,
  deviceLabel,
  type DeleteAccountState,
  type DeleteAction,
} from "./deleteReducer";
import { Modal } from "../common/Modal";
import { PasswordInput } from "./PasswordInput";

export interface DeleteAccountDialogProps {
  account: { id: string; email: string } | null;
  onDeleted: (accountId: string, email: string, warning?: string) => void | Promise<void>;
  onClose: () => void;
  focusAfterDelete?: () => HTMLElement | null;
}

// The state lives in a ref as well, so that the confirmation run reads the
// phase and attempt as they are now, not as of the last render.
function useDeleteState(): [DeleteAccountState, (a: DeleteAction) => void, () => DeleteAccountState] {
  const ref = useRef<DeleteAccountState>(startState());
  const [, bump] = useReducer((n: number) => n + 1, 0);
  const dispatch = useCallback((a: DeleteAction) => {
    const next = deleteReducer(ref.current, a);
    if (next === ref.current) return;
    ref.current = next;
    bump();
  }, []);
  const current = useCallback(() => ref.current, []);
  return [ref.current, dispatch, current];
}

export function DeleteAccountDialog({ account, onDeleted, onClose, focusAfterDelete }: DeleteAccountDialogProps) {
  const [s, dispatch, current] = useDeleteState();
  const platform = useAppState((x) => x.platform);
  const [ready, setReady] = useState(false);
  const dialog = useRef<HTMLElement | null>(null);
  const deleteBtn = useRef<HTMLButtonElement>(null);
  const cancelBtn = useRef<HTMLButtonElement>(null);
  const pwField = useRef<HTMLSpanElement>(null);
  const pending = useRef<{ cancel?: () => void } | null>(null);
  const deleted = useRef(false);
  const wasOpen = useRef(false);
  const ranAttempt = useRef(-1);

  // Open on an account, close when it is taken away. Only another account
  // (or address) opens it again; the layout is the one it opened with.
  const opening = useRef({ account, platform });
  opening.current = { account, platform };
  useEffect(() => {
    const { account, platform } = opening.current;
    if (!account) {
      if (current().phase !== "closed") dispatch({ type: "close" });
      return;
    }
    deleted.current = false;
    setReady(false);
    const mobile = isPhoneLayout(window.innerWidth, platform);
    dispatch({ type: "open", accountId: account.id, email: account.email, mobile });
    let live = true;
    accountsApi.deviceAuthAvailable().then(
      (info) => {
        if (!live) return;
        dispatch({ type: "deviceInfo", available: !!info.available, kind: info.kind || "none" });
        setReady(true);
      },
      () => {
        if (!live) return;
        dispatch({ type: "deviceInfo", available: false, kind: "none" });
        setReady(true);
      },
    );
    const t = setTimeout(() => live && setReady(true), PROBE_WAIT_MS);
    return () => {
      live = false;
      clearTimeout(t);
    };
  }, [account?.id, account?.email, current, dispatch]);

  // The confirmation run, once per attempt.
  useEffect(() => {
    if (s.phase !== "device" && s.phase !== "verifying") return;
    if (ranAttempt.current === s.attempt) return;
    ranAttempt.current = s.attempt;
    void runConfirmation(
      {
        api: {
          authorizeDelete: (id, pw) => accountsApi.authorizeDelete(id, pw),
          delete: (id, token) => accountsApi.delete(id, token),
          get: (id) => accountsApi.get(id),
        },
        state: current,
        dispatch,
        closed: () => current().phase === "closed",
        keep: (p) => (pending.current = p),
        onDeleted: async (id, email, warning) => {
          deleted.current = true;
          await onDeleted(id, email, warning);
        },
      },
      normalizeError,
    );
  }, [s.phase, s.attempt, current, dispatch, onDeleted]);

  const cancel = useCallback(() => {
    if (!canCancel(current().phase)) return;
    pending.current?.cancel?.();
    pending.current = null;
    dispatch({ type: "close" });
  }, [current, dispatch]);

  // Closing: onClose (the modal layer gives the focus back).
  useEffect(() => {
    if (s.phase !== "closed") {
      wasOpen.current = true;
      return;
    }
    if (!wasOpen.current) return;
    wasOpen.current = false;
    onClose();
  }, [s.phase, onClose]);

  // Focus inside the dialog.
  useLayoutEffect(() => {
    if (s.phase === "closed") return;
    if (s.phase === "confirm") {
      if (ready) deleteBtn.current?.focus();
      else dialog.current?.focus();
    } else if (s.phase === "password") {
      if (s.noSavedPassword) cancelBtn.current?.focus();
      else pwField.current?.querySelector("input")?.focus();
    } else {
      dialog.current?.focus();
    }
  }, [s.phase, s.error, ready, s.noSavedPassword]);

  if (s.phase === "closed") return null;

  const busy = isBusy(s.phase);
  const method = deviceMethod(s.deviceKind, s.mobile);
  const title =
    s.phase === "confirm"
      ? "Delete " + s.email + "?"
      : s.phase === "password" || s.phase === "verifying"
        ? "Confirm with the account password"
        : s.phase === "device"
          ? "Confirm it's you"
          : "Deleting " + s.email + "…";
  const errorLine = s.error ? (
    <p id="delete-account-error" className="field-error" role="alert">
      <Icon name="warning" /> {s.error}
    </p>
  ) : null;

  let body;
  if (s.phase === "password" || s.phase === "verifying") {
    const verifying = s.phase === "verifying";
    body = (
      <form
        id="delete-account-desc"
        onSubmit={(e: FormEvent) => {
          e.preventDefault();
          dispatch({ type: "submitPassword" });
        }}
      >
        {s.notice ? <p className="acct-note">{s.notice}</p> : null}
        <label htmlFor="delete-account-password">{"Enter the password of " + s.email + " to confirm"}</label>
        <p id="delete-account-password-hint" className="acct-hint">
          Use the password saved in Orvesta for this account (the app password, if you created one).
        </p>
        <span ref={pwField}>
          <PasswordInput
            id="delete-account-password"
            value={s.password}
            onChange={(v) => dispatch({ type: "setPassword", text: v })}
            autoComplete="current-password"
            invalid={!!s.error}
            describedBy={"delete-account-password-hint" + (s.error ? " delete-account-error" : "")}
            disabled={verifying || s.noSavedPassword}
          />
        </span>
        {errorLine}
        <div className="acct-form-actions">
          {s.deviceAvailable !== false ? (
            <button type="button" className="btn link" disabled={verifying} onClick={() => dispatch({ type: "useDevice" })}>
              {deviceLabel(s.deviceKind, s.mobile)}
            </button>
          ) : null}
          <span className="acct-spacer" />
          <button type="button" ref={cancelBtn} className="btn" disabled={verifying} onClick={cancel}>
            Cancel
          </button>
          <button type="submit" className="btn danger" disabled={verifying || s.password === "" || s.noSavedPassword}>
            {verifying ? (
              <>
                <Spinner /> Checking…
              </>
            ) : (
              "Delete account"
            )}
          </button>
        </div>
      </form>
    );
  } else {
    body = (
      <>
        <div id="delete-account-desc">
          {s.phase === "device" ? (
            <p>
              <Spinner />
              {" Confirm with " + method + " to delete " + s.email + "."}
            </p>
          ) : s.phase === "deleting" ? (
            <p>
              <Spinner /> Removing the account and its cached mail…
            </p>
          ) : (
            <>
              <p>Its cached mail is removed from this device; mail on the server is not touched.</p>
              <p>
                <Icon name="key" />{" "}
                {s.deviceAvailable === false
                  ? "You'll confirm with the password of " + s.email + "."
                  : s.deviceAvailable === null
                    ? "You'll confirm it's you."
                    : "You'll confirm with " + method + "."}
              </p>
            </>
          )}
          {errorLine}
        </div>
        <div className="acct-form-actions">
          <span className="acct-spacer" />
          <button type="button" ref={cancelBtn} className="btn" disabled={!canCancel(s.phase)} onClick={cancel}>
            Cancel
          </button>
          <button
            type="button"
            ref={deleteBtn}
            className="btn danger"
            disabled={busy || (s.phase === "confirm" && !ready)}
            onClick={() => dispatch({ type: "confirm" })}
          >
            {busy ? (
              <>
                <Spinner /> {s.phase === "deleting" ? "Deleting…" : "Waiting…"}
              </>
            ) : (
              "Delete account"
            )}
          </button>
        </div>
      </>
    );
  }

  return (
    <Modal
      role="alertdialog"
      backdropClassName="modal-backdrop delete-backdrop"
      className={"modal delete-dialog" + (s.mobile ? " phone" : "")}
      labelledBy="delete-account-title"
      describedBy="delete-account-desc"
      busy={busy}
      dialogRef={dialog}
      onDismiss={cancel}
      focusOnClose={(opener) => (deleted.current ? [focusAfterDelete?.(), opener] : [opener])}
    >
      <h2 id="delete-account-title">{title}</h2>
      {body}
    </Modal>
  );
}

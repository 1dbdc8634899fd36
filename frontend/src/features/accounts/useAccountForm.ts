// The account form's state: the fields as typed, the provider presets and
// the site's lock, the field errors and their checks, and what is sent to the
// service. Typed passwords live in this state only and leave with the form.
import { useEffect, useMemo, useRef, useState } from "react";
import type { UiError } from "../../api/errors";
import type { Account, AccountInput, PresetInfo, SiteConfig } from "../../generated/models";
import { useApp } from "../../page/context";
import {
  CUSTOM,
  applyLock,
  applyPreset,
  checkForm,
  completeEmail,
  deriveLogin,
  emptyForm,
  findPreset,
  formFromAccount,
  initialPreset,
  isServerField,
  mapBackendError,
  presetList,
  toInput,
  type AccountFormState,
  type FieldErrors,
  type FormServer,
  type Proto,
} from "./formLogic";

export type FormEdit = (change: (s: AccountFormState) => AccountFormState, fields: string[]) => void;

export function useAccountForm(account: Account | null | undefined, presets: PresetInfo[], site: SiteConfig | null) {
  const { store } = useApp();
  const isNew = !account;
  const { presets: list, locked } = useMemo(
    () => presetList(presets, site, account ? account.preset || CUSTOM : null),
    [presets, site, account],
  );
  const [form, setForm] = useState<AccountFormState>(() => {
    if (account) return applyLock(formFromAccount(account), site);
    const p = initialPreset(list);
    return applyLock(applyPreset(emptyForm(p), p, list, site), site);
  });
  const [errors, setErrors] = useState<FieldErrors>({});
  const [advanced, setAdvanced] = useState(() => isNew && !form.imap.host.trim());
  const touched = useRef(false);
  const formRef = useRef(form);
  formRef.current = form;

  // Presets and the site configuration arrive after the form opened: an
  // untouched new form takes the initial preset once they are known.
  useEffect(() => {
    if (!isNew || touched.current) return;
    const p = initialPreset(list);
    if (p === formRef.current.preset && formRef.current.imap.host) return;
    const next = applyLock(applyPreset(emptyForm(p), p, list, site), site);
    setForm(next);
    setAdvanced(!next.imap.host.trim());
  }, [isNew, list, site]);

  const chosen = findPreset(list, form.preset);

  // A change the user made: the errors of the fields it touches go.
  const edit: FormEdit = (change, fields) => {
    touched.current = true;
    setForm((s) => change(s));
    setErrors((e) => {
      const drop = (k: string) => fields.some((f) => k === f || k.startsWith(f + "."));
      if (!Object.keys(e).some(drop)) return e;
      const out: FieldErrors = {};
      for (const [k, v] of Object.entries(e)) if (!drop(k)) out[k] = v;
      return out;
    });
  };

  const setServer = (proto: Proto, patch: Partial<FormServer>, fields: string[]) =>
    edit((s) => ({ ...s, [proto]: { ...s[proto], ...patch } }), fields.map((f) => proto + "." + f));

  const choosePreset = (key: string) => {
    edit((s) => applyLock(applyPreset(s, key, list, site), site), ["imap", "smtp"]);
    if (key === CUSTOM) setAdvanced(true);
  };

  // The address completed when the field is left.
  const completeTyped = () => {
    const s = formRef.current;
    const c = completeEmail(s.email, s.preset, site);
    if (c !== s.email) setForm(deriveLogin({ ...s, email: c }, list, site));
  };

  // Completion, login names and the lock, as before every test or save.
  const prepared = (): AccountFormState => {
    const s = formRef.current;
    const email = completeEmail(s.email, s.preset, site);
    let next = email !== s.email ? deriveLogin({ ...s, email }, list, site) : s;
    next = applyLock(next, site);
    if (next !== s) {
      formRef.current = next;
      setForm(next);
    }
    return next;
  };

  // The form ready to go out, or null with its errors shown.
  const checked = (): AccountFormState | null => {
    const s = prepared();
    const found = checkForm(s, isNew);
    setErrors(found);
    if (Object.keys(found).length > 0) {
      if (Object.keys(found).some(isServerField)) setAdvanced(true);
      return null;
    }
    return s;
  };

  // Puts a service error on the field it names; false when it names none.
  const fieldError = (err: UiError, openAdvanced: boolean): boolean => {
    const m = mapBackendError(err);
    if (!m.field) return false;
    setErrors((e) => ({ ...e, [m.field!]: err.message }));
    if (openAdvanced && m.openAdvanced) setAdvanced(true);
    return true;
  };

  // The values that the list changes while the form is open are read from
  // the store as it is now.
  const input = (s: AccountFormState): AccountInput => {
    const cur = account ? store.getState().accounts[account.id] : undefined;
    return toInput(s, cur ? { enabled: cur.enabled, position: cur.position, createdAt: cur.createdAt } : null);
  };

  const clearPasswords = () => setForm((f) => ({ ...f, imapPassword: "", smtpPassword: "" }));

  return {
    isNew,
    list,
    locked,
    chosen,
    form,
    errors,
    advanced,
    setAdvanced,
    edit,
    setServer,
    choosePreset,
    completeTyped,
    checked,
    fieldError,
    input,
    clearPasswords,
  };
}

export type AccountFormModel = ReturnType<typeof useAccountForm>;

// Saving the account form: one save at a time (Enter keeps submitting while
// one runs), the typed passwords cleared once it is saved, and a refusal
// shown on the field it names or else in the form's banner.
import { useRef, useState, type FormEvent } from "react";
import { accountsApi } from "../../api/facades";
import { normalizeError, type UiError } from "../../api/errors";
import type { Account } from "../../generated/models";
import type { AccountFormModel } from "./useAccountForm";

export function useAccountSave(model: AccountFormModel, onSaved: (a: Account) => void) {
  const [banner, setBanner] = useState<UiError | null>(null);
  const [saving, setSaving] = useState(false);
  const savingNow = useRef(false);

  const submit = async (e?: FormEvent) => {
    e?.preventDefault();
    if (savingNow.current) return;
    const s = model.checked();
    if (!s) return;
    setBanner(null);
    savingNow.current = true;
    setSaving(true);
    try {
      const saved = await accountsApi.save(model.input(s));
      model.clearPasswords();
      onSaved(saved);
    } catch (err) {
      const e = normalizeError(err);
      if (!model.fieldError(e, true)) setBanner(e);
    } finally {
      savingNow.current = false;
      setSaving(false);
    }
  };

  return { banner, clearBanner: () => setBanner(null), saving, submit };
}

// The message actions' means for a component of the page, with the way its
// surface opens the move picker.
import { useMemo } from "react";
import { useApp } from "../../page/context";
import type { MessageKey } from "../../store/keys";
import { actionEnv, type ActionEnv } from "./messageActions";

export function useActionEnv(openMove?: (keys: MessageKey[]) => void): ActionEnv {
  const { store, actions, openDraft } = useApp();
  const env = useMemo(() => actionEnv(store, actions, openDraft), [store, actions, openDraft]);
  return openMove ? { ...env, openMove } : env;
}

// The message actions' means for a component of the page, with the way its
// surface opens the move picker.
import { useMemo } from "react";
import { useApp } from "../../app/context";
import type { MessageKey } from "../../store/keys";
import { actionEnv, type ActionEnv } from "./messageActions";

export function useActionEnv(openMove?: (keys: MessageKey[]) => void): ActionEnv {
  const { store, actions } = useApp();
  const env = useMemo(() => actionEnv(store, actions), [store, actions]);
  return openMove ? { ...env, openMove } : env;
}

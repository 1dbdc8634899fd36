// The sheets slice: the compose sheets open and the one in front (the others
// are minimized); its operations.
import type { ComposeRequest } from "../generated/models";
import { generateId } from "../lib/ids";
import type { Store } from "./createStore";
import type { AppState, ComposeSheet } from "./state";

export interface SheetOps {
  openSheet(request: ComposeRequest): string;
  updateSheet(id: string, patch: Partial<ComposeSheet>): void;
  closeSheet(id: string): void;
  setActiveSheet(id: string): void;
}

export function sheetOps({ setState }: Store<AppState>): SheetOps {
  return {
    openSheet(request) {
      const id = generateId("sheet");
      setState((s) => {
        const sheets: Record<string, ComposeSheet> = { ...s.compose.sheets };
        if (s.compose.active && sheets[s.compose.active]) {
          sheets[s.compose.active] = { ...sheets[s.compose.active], minimized: true };
        }
        sheets[id] = { id, request, dirty: false, minimized: false };
        return { compose: { sheets, active: id } };
      });
      return id;
    },
    updateSheet(id, patch) {
      setState((s) => {
        const sheet = s.compose.sheets[id];
        if (!sheet) return {};
        return { compose: { ...s.compose, sheets: { ...s.compose.sheets, [id]: { ...sheet, ...patch } } } };
      });
    },
    closeSheet(id) {
      setState((s) => {
        if (!s.compose.sheets[id]) return {};
        const sheets = { ...s.compose.sheets };
        delete sheets[id];
        return { compose: { sheets, active: s.compose.active === id ? null : s.compose.active } };
      });
    },
    setActiveSheet(id) {
      setState((s) => {
        if (!s.compose.sheets[id]) return {};
        const sheets: Record<string, ComposeSheet> = {};
        for (const [sid, sh] of Object.entries(s.compose.sheets)) {
          sheets[sid] = { ...sh, minimized: sid !== id };
        }
        return { compose: { sheets, active: id } };
      });
    },
  };
}

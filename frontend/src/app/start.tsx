// The interface's start: the boot's first reads asked, the theme applied and
// the application rendered.
import { createRoot } from "react-dom/client";
import "../bridge/runtime";
import { App } from "./App";
import { askBootReadsEarly } from "./boot";
import { applyTheme } from "../layout/theme";

// The boot's first reads go out before the first render, which their round
// trips then overlap.
const bootReads = askBootReadsEarly();
applyTheme();
createRoot(document.getElementById("root")!).render(<App bootReads={bootReads} />);

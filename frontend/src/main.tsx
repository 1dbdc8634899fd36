// Marks the script's start before anything else runs.
import "./app/bootStart";
// The common sheet comes first, so that every feature's sheet (imported by
// its components) is read after it.
import "./styles.css";
import "./layout/shell.css";
import { createRoot } from "react-dom/client";
import "./bridge/runtime";
import { App } from "./app/App";
import { askBootReadsEarly } from "./app/boot";
import { applyTheme } from "./layout/theme";

// The boot's first reads go out before the first render, which their round
// trips then overlap.
const bootReads = askBootReadsEarly();
applyTheme();
createRoot(document.getElementById("root")!).render(<App bootReads={bootReads} />);

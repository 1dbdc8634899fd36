import { createRoot } from "react-dom/client";
import "./bridge/runtime";
import { App } from "./app/App";
import { applyTheme } from "./shell/theme";
import "./styles.css";

applyTheme();
createRoot(document.getElementById("root")!).render(<App />);

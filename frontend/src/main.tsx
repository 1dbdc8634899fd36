// Marks the script's start before anything else runs.
import "./app/bootStart";
// The common sheet comes first, so that every feature's sheet (imported by
// its components) is read after it.
import "./styles.css";
import "./layout/shell.css";
import { drawFirstScreen } from "./app/firstScreen";
import { afterNextPaint } from "./app/marks";

// The first screen is drawn before the rest of the interface is loaded
// (parsing that is most of the page's start); the interface is loaded after
// the frame that shows it.
const start = () => {
  import("./app/start").catch((err: unknown) => console.error("the interface did not load", err));
};
if (drawFirstScreen()) afterNextPaint(start);
else start();

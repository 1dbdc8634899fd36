// Imported first by the page's entry: marks when the bundle starts to run.
import { BOOT_MARKS, mark } from "./marks";

mark(BOOT_MARKS.start);

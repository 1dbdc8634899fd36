// The clock that status texts counting time are drawn from: the current
// time, refreshed every `everyMs` (once per second unless told) while
// `ticking`.
import { useEffect, useState } from "react";

export function useNow(ticking: boolean, everyMs = 1000): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!ticking) return;
    setNow(Date.now());
    const t = setInterval(() => setNow(Date.now()), everyMs);
    return () => clearInterval(t);
  }, [ticking, everyMs]);
  return now;
}

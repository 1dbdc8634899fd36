// The desktop window's question before it closes (the user closing it,
// Window › Close, Ctrl+W, the program told to quit): it calls
// window.__orvestaBeforeQuit(ms) and waits for the answer, a line for each
// piece of work that could not be finished within `ms`, which it logs
// before it goes. Outside the window nothing calls it.
type Hook = (withinMs: number) => Promise<string[]>;

interface QuitWindow {
  __orvestaBeforeQuit?: (ms: unknown) => Promise<string[]>;
}

// Installs `hook` as the page's answer; the function returned takes it back.
export function onBeforeQuit(hook: Hook): () => void {
  // The page's global object is its window.
  const win = globalThis as unknown as QuitWindow;
  const fn = async (ms: unknown): Promise<string[]> => {
    const within = typeof ms === "number" && Number.isFinite(ms) ? ms : 0;
    try {
      return await hook(within);
    } catch (e) {
      return ["the page could not finish: " + (e instanceof Error ? e.message : String(e))];
    }
  };
  win.__orvestaBeforeQuit = fn;
  return () => {
    if (win.__orvestaBeforeQuit === fn) delete win.__orvestaBeforeQuit;
  };
}

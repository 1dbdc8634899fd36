// Named moments on the page's clock (`performance` marks) for the start-up
// benchmarks: each name is marked once per page load, at its first moment.
export const FIRST_LIST_MARKS = {
  asked: "orvesta:first-list-asked",
  answered: "orvesta:first-list-answered",
} as const;

export function mark(name: string): void {
  try {
    if (typeof performance !== "undefined" && performance.getEntriesByName(name, "mark").length === 0) performance.mark(name);
  } catch {
    // A page without the timing interface has nothing to mark.
  }
}

// Generated ids: "<prefix>-<time in base 36>-<counter>", the counter counting for the whole page.
let counter = 0;

export function generateId(prefix: string, now: number = Date.now()): string {
  counter++;
  return prefix + "-" + now.toString(36) + "-" + counter;
}

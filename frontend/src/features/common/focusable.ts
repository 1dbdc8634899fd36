// Whether an element can take the focus now: in the page, outside every
// inert region, and not disabled.
export function canTakeFocus(el: Element | null | undefined): el is HTMLElement {
  return el instanceof HTMLElement && el.isConnected && !el.closest("[inert]") && !el.matches(":disabled");
}

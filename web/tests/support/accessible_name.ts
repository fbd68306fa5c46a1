// The name a screen reader reads for a control: aria-label, or the texts its aria-labelledby points at.
export function accessibleName(el: Element): string {
  return (
    el.getAttribute('aria-label') ??
    (el.getAttribute('aria-labelledby') ?? '')
      .split(' ')
      .map((id) => document.getElementById(id)?.textContent?.trim())
      .join(' ')
  );
}

import { computed, inject, provide, type ComputedRef, type InjectionKey } from 'vue';

// A part of a page that shows a record the user cannot change (a built-in model) makes every control
// inside it read-only: typed fields take no text, choices and switches do not act, and each says so to
// assistive technology, rather than taking input that is then dropped.

const kReadOnly: InjectionKey<() => boolean> = Symbol('read-only part');

/** Called by the part: while `readOnly` holds, the controls inside it are read-only. */
export function provideReadOnly(readOnly: () => boolean): void {
  provide(kReadOnly, readOnly);
}

/** Whether the control lies in a read-only part. */
export function useReadOnly(): ComputedRef<boolean> {
  const readOnly = inject(kReadOnly, () => false);
  return computed(readOnly);
}

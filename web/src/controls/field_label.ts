import { computed, inject, provide, type ComputedRef, type InjectionKey } from 'vue';

// A control is named by the label of the field row it sits in (its visible text), after the label of
// the section that holds the row (two sections may have a field of one label: the tracking's and the
// filtering's "IOU threshold") and followed by its own tag ("R", "X") when it has one; an explicit name
// given to the control wins. Without any, the browser names it by its content, which for a choice field
// is its value.

const kRowLabel: InjectionKey<string> = Symbol('field row label');
const kSectionLabel: InjectionKey<string | null> = Symbol('section label');

/** Called by a field row: its label element's id names the controls inside it. */
export function provideRowLabel(id: string): void {
  provide(kRowLabel, id);
}

/** Called by a section: its label element's id, or null for a section without one (in another's). */
export function provideSectionLabel(id: string | null): void {
  provide(kSectionLabel, id);
}

/**
 * Called by a field row under a heading that groups rows without holding them ("Stroke", "Text" in one
 * record's fields): its controls' names start with the heading, after the enclosing section's label.
 */
export function provideGroupLabel(id: string): void {
  const section = inject(kSectionLabel, null);
  provide(kSectionLabel, section ? `${section} ${id}` : id);
}

export interface ControlName {
  'aria-label'?: string;
  'aria-labelledby'?: string;
}

/** The naming attributes of a control: `ownName` when given, else the row's label and `tagId`. */
export function useControlName(ownName: () => string | undefined, tagId: () => string | undefined = () => undefined): ComputedRef<ControlName> {
  const row = inject(kRowLabel, undefined);
  const section = inject(kSectionLabel, null);
  return computed(() => {
    const own = ownName();
    if (own) return { 'aria-label': own };
    const ids = [row && section, row, tagId()].filter((id): id is string => !!id);
    return ids.length > 0 ? { 'aria-labelledby': ids.join(' ') } : {};
  });
}

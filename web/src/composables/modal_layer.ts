import { onScopeDispose, watch, type WatchSource } from 'vue';

/**
 * Counts a layer as open in the shell's modal count while `open` holds (the title bar is covered then),
 * and takes it off again when the caller goes away with the layer still open.
 */
export function useModalLayer(modal: { count: number }, open: WatchSource<boolean>): void {
  let counted = false;
  const set = (now: boolean) => {
    if (now === counted) return;
    counted = now;
    modal.count += now ? 1 : -1;
  };
  watch(open, set, { immediate: true });
  onScopeDispose(() => set(false));
}

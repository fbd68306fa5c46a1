import { computed, ref, watch } from 'vue';

export interface TourOptions {
  /** Readies the page before the first step (the tour needs two layers, none expanded). */
  prepare: () => void;
  /** The number of layers now; any change ends the tour. */
  layerCount: () => number;
  /** A key of the page's place in the navigation history; any navigation ends the tour. */
  view: () => string;
  /** Brings the top of the list into view, at the start and at every step. */
  scrollToTop: () => void;
}

/** The onboarding tour's state: its step, and what ends it once it runs. */
export function useTour(options: TourOptions) {
  const tour = ref<{ step: number; layerCount: number; view: string } | null>(null);
  const running = computed(() => tour.value !== null);

  function start(): void {
    options.prepare();
    tour.value = { step: 1, layerCount: options.layerCount(), view: options.view() };
    options.scrollToTop();
  }

  function end(): void {
    tour.value = null;
  }

  watch(
    () => tour.value?.step,
    () => options.scrollToTop(),
  );
  watch(options.view, (key) => {
    if (tour.value && key !== tour.value.view) end();
  });
  watch(options.layerCount, (n) => {
    if (tour.value && n !== tour.value.layerCount) end();
  });

  /** Cancels a scroll of the list while the tour runs. */
  function blockScroll(e: Event): void {
    if (tour.value) e.preventDefault();
  }

  return { tour, running, start, end, blockScroll };
}

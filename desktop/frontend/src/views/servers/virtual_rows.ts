// The window of a long list of equal-height rows that is drawn: the rows in
// view and a few on either side. The list can hold thousands of servers;
// only what can be seen is made into elements.

import { computed, onBeforeUnmount, onMounted, ref, type Ref } from 'vue'

export const OVERSCAN_ROWS = 6

export interface RowWindow {
  start: number
  end: number
}

export function rowWindow(count: number, rowHeight: number, scrollTop: number, viewHeight: number): RowWindow {
  if (count === 0 || rowHeight <= 0) return { start: 0, end: 0 }
  const first = Math.floor(Math.max(0, scrollTop) / rowHeight)
  const shown = Math.ceil(Math.max(viewHeight, rowHeight) / rowHeight) + 1
  const start = Math.max(0, Math.min(count - 1, first) - OVERSCAN_ROWS)
  const end = Math.min(count, first + shown + OVERSCAN_ROWS)
  return { start, end }
}

// `scroller`: the scrolling element, positioned, so that it is the offset
// parent of `area`, the element the rows are placed in somewhere inside it
// (below a sticky head, for example).
export function useVirtualRows(
  count: Ref<number>,
  rowHeight: number,
  scroller: Ref<HTMLElement | null>,
  area: Ref<HTMLElement | null>,
) {
  const scrollTop = ref(0)
  // Before the first measure, a window tall enough for a large screen.
  const viewHeight = ref(1200)
  const areaOffset = ref(0)

  function measure(): void {
    const el = scroller.value
    if (!el) return
    scrollTop.value = el.scrollTop
    if (el.clientHeight > 0) viewHeight.value = el.clientHeight
    const inner = area.value
    areaOffset.value = inner ? inner.offsetTop : 0
  }

  let observer: ResizeObserver | null = null
  onMounted(() => {
    measure()
    scroller.value?.addEventListener('scroll', measure, { passive: true })
    if (typeof ResizeObserver !== 'undefined' && scroller.value) {
      observer = new ResizeObserver(measure)
      observer.observe(scroller.value)
    }
  })
  onBeforeUnmount(() => {
    scroller.value?.removeEventListener('scroll', measure)
    observer?.disconnect()
  })

  const window = computed(() => rowWindow(count.value, rowHeight, scrollTop.value - areaOffset.value, viewHeight.value))
  const totalHeight = computed(() => count.value * rowHeight)
  const offset = computed(() => window.value.start * rowHeight)
  return { window, totalHeight, offset, measure }
}

// Colour texts, HSV and gradient stops: everything the colour fields compute, apart from the components.

/** A colour as bytes: red, green, blue and alpha, each 0 to 255. */
export interface Rgba {
  r: number;
  g: number;
  b: number;
  a: number;
}

/** Hue 0 to 360; saturation, brightness and alpha 0 to 1. */
export interface Hsva {
  h: number;
  s: number;
  v: number;
  a: number;
}

export interface GradientStop {
  color: string;
  position: number;
}

export type FillValue =
  | { tag: 'solid'; content: string }
  | { tag: 'gradient'; content: { stops: GradientStop[] } }
  | { tag: 'automatic'; content: { alpha: number } };

export type FillKind = FillValue['tag'];

const kColorText = /^#([0-9a-fA-F]{6})([0-9a-fA-F]{2})?$/;
const kWhite: Rgba = { r: 255, g: 255, b: 255, a: 255 };

/** Whether text (trimmed) is "#" with six or eight hexadecimal digits. */
export function isColorText(text: string): boolean {
  return kColorText.test(text.trim());
}

/** The colour a text stands for, or null when it is not a colour text. */
export function parseColor(text: string): Rgba | null {
  const m = kColorText.exec(text.trim());
  if (!m) return null;
  const hex = m[1]!;
  return {
    r: Number.parseInt(hex.slice(0, 2), 16),
    g: Number.parseInt(hex.slice(2, 4), 16),
    b: Number.parseInt(hex.slice(4, 6), 16),
    a: m[2] === undefined ? 255 : Number.parseInt(m[2], 16),
  };
}

const hex2 = (n: number) => Math.round(n).toString(16).toUpperCase().padStart(2, '0');

/** "#RRGGBB" in upper case, with "AA" only below full opacity. */
export function colorText(c: Rgba): string {
  return `#${hex2(c.r)}${hex2(c.g)}${hex2(c.b)}${c.a < 255 ? hex2(c.a) : ''}`;
}

/** Red, green and blue to HSV; the hue is kept where the colour has none (grey or black). */
export function rgbToHsv(c: Rgba, previousHue: number): Hsva {
  const r = c.r / 255;
  const g = c.g / 255;
  const b = c.b / 255;
  const max = Math.max(r, g, b);
  const min = Math.min(r, g, b);
  const d = max - min;
  const v = max;
  const s = max === 0 ? 0 : d / max;
  let h = previousHue;
  if (s !== 0 && v !== 0) {
    if (max === r) h = 60 * (((g - b) / d) % 6);
    else if (max === g) h = 60 * ((b - r) / d + 2);
    else h = 60 * ((r - g) / d + 4);
    if (h < 0) h += 360;
  }
  return { h, s, v, a: c.a / 255 };
}

export function hsvToRgb(c: Hsva): Rgba {
  const h = (((c.h % 360) + 360) % 360) / 60;
  const chroma = c.v * c.s;
  const x = chroma * (1 - Math.abs((h % 2) - 1));
  const m = c.v - chroma;
  const [r, g, b] =
    h < 1 ? [chroma, x, 0] : h < 2 ? [x, chroma, 0] : h < 3 ? [0, chroma, x] : h < 4 ? [0, x, chroma] : h < 5 ? [x, 0, chroma] : [chroma, 0, x];
  return {
    r: Math.round((r + m) * 255),
    g: Math.round((g + m) * 255),
    b: Math.round((b + m) * 255),
    a: Math.round(c.a * 255),
  };
}

/** The picker's reading of a colour text: opaque white when it cannot be parsed. */
export function readColor(text: string, previousHue: number): Hsva {
  return rgbToHsv(parseColor(text) ?? kWhite, previousHue);
}

export function writeColor(c: Hsva): string {
  return colorText(hsvToRgb(c));
}

/** The value a tab gives: the same value when the kind does not change. */
export function switchKind(value: FillValue, kind: FillKind): FillValue {
  if (value.tag === kind) return value;
  switch (kind) {
    case 'solid':
      return { tag: 'solid', content: '#000000' };
    case 'gradient':
      return {
        tag: 'gradient',
        content: {
          stops: [
            { color: value.tag === 'solid' ? value.content : '#000000', position: 0 },
            { color: '#FFFFFF', position: 100 },
          ],
        },
      };
    case 'automatic':
      return { tag: 'automatic', content: { alpha: 1 } };
  }
}

/** The automatic colour's alpha from the transparency bar's byte. */
export function automaticAlpha(alphaByte: number): number {
  return Math.min(1, Math.max(0, alphaByte / 255));
}

export function sortStops(stops: readonly GradientStop[]): GradientStop[] {
  return [...stops].sort((x, y) => x.position - y.position);
}

/** A position along the bar in whole percent, 0 to 100. */
export function stopPosition(pointerX: number, barLeft: number, barWidth: number): number {
  if (barWidth <= 0) return 0;
  return Math.min(100, Math.max(0, Math.round(((pointerX - barLeft) / barWidth) * 100)));
}

export function addStop(stops: readonly GradientStop[], position: number): GradientStop[] {
  return sortStops([...stops, { color: '#000000', position }]);
}

/** Removes the stop at index; a gradient keeps at least two stops, so then nothing changes. */
export function removeStop(stops: readonly GradientStop[], index: number): GradientStop[] | null {
  if (stops.length <= 2 || index < 0 || index >= stops.length) return null;
  return stops.filter((_, i) => i !== index);
}

/** CSS for a gradient, with or without its transparency. */
export function gradientCss(stops: readonly GradientStop[], withAlpha: boolean): string {
  const parts = sortStops(stops).map((s) => `${cssColor(s.color, withAlpha)} ${s.position}%`);
  return `linear-gradient(to right, ${parts.join(', ')})`;
}

/** A colour text as CSS, opaque white when unparsable. */
export function cssColor(text: string, withAlpha: boolean): string {
  const c = parseColor(text) ?? kWhite;
  return `rgba(${c.r}, ${c.g}, ${c.b}, ${withAlpha ? c.a / 255 : 1})`;
}

export type PanelPlacement = 'bottom' | 'left' | 'right';
interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

const kPanelGap = 4;
const kPanelTopOffset = 8;

/**
 * Where the colour panel goes beside its field: below it (above when only that fits), centred, or to
 * one side with its top 8 px above the field's; always kept inside the window.
 */
export function placePanel(
  field: Rect,
  panel: { width: number; height: number },
  view: { width: number; height: number },
  placement: PanelPlacement,
): { left: number; top: number } {
  const clampX = (x: number) => Math.max(0, Math.min(x, view.width - panel.width));
  const clampY = (y: number) => Math.max(0, Math.min(y, view.height - panel.height));
  if (placement === 'bottom') {
    const below = field.top + field.height + kPanelGap;
    const above = field.top - kPanelGap - panel.height;
    const fitsBelow = below + panel.height <= view.height;
    const top = !fitsBelow && above >= 0 ? above : below;
    return { left: clampX(field.left + field.width / 2 - panel.width / 2), top: clampY(top) };
  }
  const right = field.left + field.width + kPanelGap;
  const left = field.left - kPanelGap - panel.width;
  const fitsRight = right + panel.width <= view.width;
  const fitsLeft = left >= 0;
  let x: number;
  if (placement === 'right') x = !fitsRight && fitsLeft ? left : right;
  else x = !fitsLeft && fitsRight ? right : left;
  return { left: clampX(x), top: clampY(field.top - kPanelTopOffset) };
}

import type * as v from 'valibot';
import type { ChoiceOption } from '../overlays/overlays';
import type { FillKind } from '../colors/color_logic';
import {
  CensorAreaConfig, CensorAreaJoiningConfig, CensorCaptionConfig, CensorShadowConfig, CensorSimpleAreaConfig,
  CensorSimpleAreaJoiningConfig, CensorStrokeConfig, CensorWallOfTextConfig, BarCensorEffectConfig,
  PixelCensorEffectConfig, BlurCensorEffectConfig, NoiseCensorEffectConfig, TriangleCensorEffectConfig,
  BoxCensorEffectConfig, GlitchCensorEffectConfig, SobelCensorEffectConfig, SplatterCensorEffectConfig,
} from '../schema/records';
import type { DefaultSlots } from '../state/store';
import * as vb from 'valibot';

// The fields of every censor section and effect: labels, members, ranges, steps and descriptions. The
// editors render these tables and the tests read them.

type Cfg = Record<string, unknown>;
/** A record as the editors edit it: by the member names of the tables. */
export type EditedRecord = Record<string, any>; // eslint-disable-line @typescript-eslint/no-explicit-any

interface Base {
  label: string;
  description: string;
  /** Shown only while this holds. */
  when?: (c: Cfg) => boolean;
}
export type FieldForm =
  | (Base & {
      kind: 'number'; member: string; min: number; max: number; step: number; integral?: boolean; percent?: boolean;
      ghost?: string;
    })
  | (Base & { kind: 'pair'; members: [string, string]; min: number; max: number; step: number; percent?: boolean })
  | (Base & { kind: 'choice'; member: string; options: [string, number][] })
  | (Base & { kind: 'switch'; member: string })
  | (Base & { kind: 'text'; member: string; maxlength?: number })
  | (Base & { kind: 'color'; member: string; store: 'text' | 'fill' | 'gradient'; kinds?: FillKind[] })
  | (Base & { kind: 'font'; member: string })
  | { kind: 'heading'; label: string; when?: undefined };

/** Choice options in the order listed. */
export function choiceOptions(options: [string, number][]): Map<number, ChoiceOption> {
  return new Map(options.map(([name, value], i) => [value, { name, order: i }]));
}

const scale: FieldForm = {
  kind: 'number', label: 'Scale', member: 'size', min: 5, max: 1000, step: 5, percent: true,
  description: 'The size of the censor relative to the detection size.',
};
const leniency: FieldForm = {
  kind: 'number', label: 'Leniency', member: 'leniency', min: 0, max: 5000, step: 5, percent: true,
  description: 'How far apart areas can be and still be joined.',
};
const sameContentOnly: FieldForm = {
  kind: 'switch', label: 'Same content only', member: 'sameContentOnly',
  description: 'Whether only areas of the same content kind are joined.',
};

export interface SectionForm {
  key: 'area' | 'areaJoining' | 'stroke' | 'shadow' | 'wallOfText' | 'caption';
  label: string;
  schema: v.GenericSchema;
  defaultKey: keyof DefaultSlots;
  optional: boolean;
  fields: FieldForm[];
  /** Shown instead of fields. */
  notice?: string;
}

const optionalOrNull = (s: v.GenericSchema) => vb.nullish(s);

export const sections = {
  fullArea: {
    key: 'area', label: 'Area', schema: CensorAreaConfig, defaultKey: 'censorAreaConfig', optional: false,
    fields: [
      {
        kind: 'choice', label: 'Shape', member: 'shape', description: 'The shape of the censor.',
        options: [['Rectangle', 0], ['Circle', 1], ['Ellipse', 2], ['Heart', 3], ['Line', 4]],
      },
      {
        kind: 'number', label: 'Rounding', member: 'rounding', min: 0, max: 500, step: 1,
        description: 'The corner radius of rectangle shapes.', when: (c) => c.shape === 0,
      },
      scale,
      {
        kind: 'number', label: 'Feathering', member: 'feathering', min: 0, max: 500, step: 1,
        description: 'The softness with which the censor blends with its surroundings.',
      },
    ],
  },
  simpleArea: {
    key: 'area', label: 'Area', schema: CensorSimpleAreaConfig, defaultKey: 'censorSimpleAreaConfig', optional: false,
    fields: [scale],
  },
  fullAreaJoining: {
    key: 'areaJoining', label: 'Area Joining', schema: optionalOrNull(CensorAreaJoiningConfig),
    defaultKey: 'censorAreaJoiningConfig', optional: true,
    fields: [
      leniency,
      sameContentOnly,
      {
        kind: 'switch', label: 'Rotate', member: 'rotate',
        description: 'Whether the resulting area is rotated as needed to efficiently cover the areas joined.',
      },
    ],
  },
  simpleAreaJoining: {
    key: 'areaJoining', label: 'Area Joining', schema: optionalOrNull(CensorSimpleAreaJoiningConfig),
    defaultKey: 'censorSimpleAreaJoiningConfig', optional: true, fields: [leniency, sameContentOnly],
  },
  stroke: {
    key: 'stroke', label: 'Stroke', schema: optionalOrNull(CensorStrokeConfig), defaultKey: 'censorStrokeConfig',
    optional: true,
    fields: [
      { kind: 'color', label: 'Color', member: 'color', store: 'text', description: 'The color of the stroke.' },
      { kind: 'number', label: 'Size', member: 'size', min: 0, max: 100, step: 1, description: 'The size of the stroke.' },
    ],
  },
  shadow: {
    key: 'shadow', label: 'Shadow', schema: optionalOrNull(CensorShadowConfig), defaultKey: 'censorShadowConfig',
    optional: true,
    fields: [
      { kind: 'color', label: 'Color', member: 'color', store: 'text', description: 'The color of the shadow.' },
      { kind: 'number', label: 'Size', member: 'size', min: 0, max: 100, step: 1, description: 'The size of the shadow.' },
      {
        kind: 'pair', label: 'Offset', members: ['offsetX', 'offsetY'], min: -100, max: 100, step: 1,
        description: 'The horizontal and vertical offset of the shadow.',
      },
      { kind: 'number', label: 'Blur sigma', member: 'blur', min: 0, max: 100, step: 1, description: "The strength of the shadow's blur." },
    ],
  },
  // These two accept only "undefined" as a paste that removes them.
  wallOfText: {
    key: 'wallOfText', label: 'Wall of Text', schema: vb.optional(CensorWallOfTextConfig),
    defaultKey: 'censorWallOfTextConfig', optional: true, fields: [], notice: 'Editing walls of text is not yet available',
  },
  caption: {
    key: 'caption', label: 'Caption', schema: vb.optional(CensorCaptionConfig), defaultKey: 'censorCaptionConfig',
    optional: true, fields: [], notice: 'Editing captions is not yet available',
  },
} satisfies Record<string, SectionForm>;

const { fullArea, simpleArea, fullAreaJoining, simpleAreaJoining, stroke, shadow, wallOfText, caption } = sections;
const fullSections: SectionForm[] = [fullArea, fullAreaJoining, stroke, shadow, wallOfText, caption];
const simpleSections: SectionForm[] = [simpleArea, simpleAreaJoining, wallOfText, caption];

const isHalftone = (c: Cfg) => c.type === 3;
const isFixedHalftone = (c: Cfg) => c.type === 3 && c.colorMode === 1;
const sampling = (description: string, when: (c: Cfg) => boolean): FieldForm => ({
  kind: 'choice', label: 'Sampling mode', member: 'samplingMode', options: [['Accurate', 0], ['Fast', 1]], description, when,
});
const fontChoices: FieldForm[] = [
  { kind: 'choice', label: 'Weight', member: 'fontWeight', options: [['Light', 0], ['Normal', 1], ['Bold', 2]], description: 'The weight of the box text.' },
  { kind: 'choice', label: 'Slant', member: 'fontSlant', options: [['Upright', 0], ['Italic', 1]], description: 'The slant of the box text.' },
];

export interface EffectForm {
  schema: v.GenericSchema;
  defaultKey: keyof DefaultSlots;
  fields: FieldForm[];
  sections: SectionForm[];
  /** A part drawn by its own component after the fields. */
  extra?: 'colorPool';
}

export const effects: Record<string, EffectForm> = {
  barCensorConfig: {
    schema: BarCensorEffectConfig, defaultKey: 'barCensorEffectConfig', sections: fullSections,
    fields: [
      { kind: 'choice', label: 'Type', member: 'type', options: [['Paint', 0], ['Erase', 1]], description: 'Whether the bar is used to paint or erase with.' },
      { kind: 'color', label: 'Color', member: 'color', store: 'text', description: 'The color of the bar.', when: (c) => c.type === 0 },
      { kind: 'number', label: 'Opacity', member: 'opacity', min: 0, max: 100, step: 5, percent: true, description: 'The opacity of the bar.', when: (c) => c.type === 1 },
    ],
  },
  pixelCensorConfig: {
    schema: PixelCensorEffectConfig, defaultKey: 'pixelCensorEffectConfig', sections: fullSections,
    fields: [
      { kind: 'choice', label: 'Type', member: 'type', options: [['Mosaic', 0], ['Hexagon', 1], ['Halftone', 3]], description: 'The type of pixel.' },
      sampling('Whether all or just the very center are sampled under each pixel for deriving its color.', (c) => !isHalftone(c)),
      { kind: 'number', label: 'Size', member: 'size', min: 0, max: 500, step: 1, description: 'The size of pixels.', when: (c) => !isHalftone(c) },
      { kind: 'switch', label: 'Area aware', member: 'scaleWithDetection', description: 'Whether the pixel size scales with the detection size.', when: (c) => !isHalftone(c) },
      { kind: 'number', label: 'Channel colors', member: 'channelColors', min: 0, max: 256, step: 1, integral: true, description: 'The total channel colors the pixel colors are limited to.', when: (c) => !isHalftone(c) },
      { kind: 'switch', label: 'Grayscale', member: 'grayscale', description: 'Whether the area is also converted to grayscale.', when: (c) => !isHalftone(c) },
      { kind: 'color', label: 'Grid color', member: 'gridColor', store: 'text', description: 'The color of the grid lines between pixels.', when: (c) => !isHalftone(c) },
      { kind: 'number', label: 'Grid size', member: 'gridWidth', min: 0, max: 100, step: 5, description: 'The size of the grid lines between pixels.', when: (c) => !isHalftone(c) },
      sampling('Whether to sample all or just the very center under each halftone dot for deriving its color.', isHalftone),
      { kind: 'number', label: 'Size', member: 'size', min: 0, max: 100, step: 1, description: 'The average size of each halftone dot.', when: isHalftone },
      { kind: 'number', label: 'Density', member: 'density', min: 5, max: 1000, step: 5, percent: true, description: 'The density of halftone dots.', when: isHalftone },
      { kind: 'choice', label: 'Color mode', member: 'colorMode', options: [['Derived', 0], ['Fixed', 1]], description: 'Whether to use fixed colors or to derive colors for the halftone effect.', when: isHalftone },
      { kind: 'color', label: 'Primary color', member: 'color', store: 'text', description: 'The color of the halftone dots.', when: isFixedHalftone },
      { kind: 'color', label: 'Secondary color', member: 'bgColor', store: 'text', description: 'The color between the halftone dots.', when: isFixedHalftone },
    ],
  },
  blurCensorConfig: {
    schema: BlurCensorEffectConfig, defaultKey: 'blurCensorEffectConfig', sections: fullSections,
    fields: [
      { kind: 'choice', label: 'Type', member: 'type', options: [['Gaussian', 0], ['Diffusion', 1]], description: 'The type of blur.' },
      { kind: 'number', label: 'Sigma', member: 'sigma', min: 0, max: 500, step: 1, description: 'The strength of the blur.' },
      { kind: 'switch', label: 'Grayscale', member: 'grayscale', description: 'Whether the area is also converted to grayscale.' },
    ],
  },
  noiseCensorConfig: {
    schema: NoiseCensorEffectConfig, defaultKey: 'noiseCensorEffectConfig', sections: fullSections,
    fields: [
      { kind: 'number', label: 'Amount', member: 'amount', min: 5, max: 500, step: 5, percent: true, description: 'The amount of noise.' },
      { kind: 'switch', label: 'Monochromatic', member: 'monochromatic', description: 'Whether a single intensity is used for all color channels.' },
    ],
  },
  triangleCensorConfig: {
    schema: TriangleCensorEffectConfig, defaultKey: 'triangleCensorEffectConfig', sections: fullSections,
    fields: [
      { kind: 'number', label: 'Vertices', member: 'vertexCount', min: 50, max: 50000, step: 50, integral: true, description: 'The number of triangle vertices used to approximate the image.' },
      { kind: 'number', label: 'Blur sigma', member: 'blur', min: 0, max: 100, step: 5, description: 'The strength of the blur applied before triangulation.' },
      { kind: 'number', label: 'Threshold', member: 'threshold', min: 5, max: 100, step: 5, percent: true, description: 'The edge detection threshold for generating triangles.' },
      { kind: 'number', label: 'Accuracy', member: 'accuracy', min: 0, max: 100, step: 5, percent: true, description: 'How closely the triangles follow the original image.' },
      { kind: 'color', label: 'Color', member: 'fillColor', store: 'fill', kinds: ['solid', 'automatic'], description: 'The fill color of the triangles.' },
      { kind: 'choice', label: 'Line join', member: 'lineJoin', options: [['Bevel', 2], ['Miter', 0], ['Round', 1]], description: 'The style of corners where triangle edges meet.' },
      { kind: 'color', label: 'Grid color', member: 'strokeColor', store: 'fill', kinds: ['solid', 'automatic'], description: 'The color of the triangle grid lines.' },
      { kind: 'number', label: 'Grid size', member: 'strokeSize', min: 0, max: 100, step: 1, description: 'The size of the triangle grid lines.' },
    ],
  },
  boxCensorConfig: {
    schema: BoxCensorEffectConfig, defaultKey: 'boxCensorEffectConfig', sections: simpleSections,
    fields: [
      { kind: 'color', label: 'Color', member: 'color', store: 'text', description: 'The fill color of the box.' },
      { kind: 'heading', label: 'Stroke' },
      { kind: 'color', label: 'Color', member: 'strokeColor', store: 'text', description: 'The color of the box stroke.' },
      { kind: 'number', label: 'Size', member: 'strokeSize', min: 0, max: 100, step: 1, description: 'The size of the box stroke.' },
      { kind: 'heading', label: 'Text' },
      { kind: 'switch', label: 'Display content name', member: 'displayLabel', description: "Whether the detection's content name is displayed." },
      { kind: 'switch', label: 'Display score', member: 'displayScore', description: "Whether the detection's confidence score is displayed." },
      { kind: 'color', label: 'Color', member: 'fontColor', store: 'text', description: 'The color of the box text.' },
      { kind: 'number', label: 'Size', member: 'fontSize', min: 0, max: 100, step: 1, description: 'The size of the box text.' },
      { kind: 'font', label: 'Font', member: 'fontFamilyName', description: 'The font of the box text.' },
      ...fontChoices,
    ],
  },
  glitchCensorConfig: {
    schema: GlitchCensorEffectConfig, defaultKey: 'glitchCensorEffectConfig', sections: [simpleArea, simpleAreaJoining],
    fields: [
      { kind: 'choice', label: 'Type', member: 'type', options: [['Chromatic', 0], ['Panels', 1]], description: 'The style of glitch effect to apply.' },
      { kind: 'number', label: 'Color intensity', member: 'chromaticColorIntensity', min: 0, max: 5000, step: 5, percent: true, description: 'How strong the chromatic color separation appears.', when: (c) => c.type === 0 },
      { kind: 'pair', label: 'Shift intensity', members: ['chromaticHorizontalShiftIntensity', 'chromaticVerticalShiftIntensity'], min: 0, max: 5000, step: 5, percent: true, description: 'How far the color channels are shifted horizontally and vertically.', when: (c) => c.type === 0 },
      { kind: 'number', label: 'Amount', member: 'panelsAmount', min: 0, max: 10, step: 1, integral: true, description: 'The number of glitch panels to generate.', when: (c) => c.type === 1 },
      { kind: 'number', label: 'Min. size', member: 'panelsMinSize', min: 5, max: 100, step: 5, percent: true, description: 'The minimum relative size of each glitch panel.', when: (c) => c.type === 1 },
      { kind: 'number', label: 'Max. size', member: 'panelsMaxSize', min: 100, max: 200, step: 5, percent: true, description: 'The maximum relative size of each glitch panel.', when: (c) => c.type === 1 },
      { kind: 'number', label: 'Scatter', member: 'panelsScatter', min: 0, max: 100, step: 5, percent: true, description: 'How far panels can shift from their original positions.', when: (c) => c.type === 1 },
      { kind: 'number', label: 'Split chance', member: 'panelsSplitChance', min: 0, max: 100, step: 5, percent: true, description: 'The probability that a panel will be split into pieces.', when: (c) => c.type === 1 },
      { kind: 'color', label: 'Color', member: 'panelsColor', store: 'gradient', kinds: ['gradient'], description: 'The color used to tint glitch panels.', when: (c) => c.type === 1 },
      { kind: 'switch', label: 'Border', member: 'panelsBorder', description: 'Whether each glitch panel has a border.', when: (c) => c.type === 1 },
    ],
  },
  sobelCensorConfig: {
    schema: SobelCensorEffectConfig, defaultKey: 'sobelCensorEffectConfig', sections: fullSections,
    fields: [{ kind: 'switch', label: 'Inverse', member: 'inverse', description: 'Whether to also invert the color of the area.' }],
  },
  splatterCensorConfig: {
    schema: SplatterCensorEffectConfig, defaultKey: 'splatterCensorEffectConfig', sections: simpleSections,
    extra: 'colorPool',
    fields: [
      { kind: 'number', label: 'Recursions', member: 'recursions', min: 0, max: 200, step: 5, description: 'How many recursive splatter passes are applied.' },
      { kind: 'number', label: 'Centering', member: 'centering', min: 0, max: 12, step: 1, integral: true, description: 'How strongly splatters are drawn toward the center.' },
      { kind: 'number', label: 'Scale', member: 'scale', min: 5, max: 1000, step: 5, percent: true, description: 'The overall size scaling of splatters.' },
      { kind: 'number', label: 'Amount', member: 'amount', min: 1, max: 100, step: 1, integral: true, description: 'The number of main splatters to draw.' },
      { kind: 'number', label: 'Sub scale', member: 'subScale', min: 5, max: 1000, step: 5, percent: true, description: 'The size scale of secondary splatters.' },
      { kind: 'number', label: 'Sub amount', member: 'subAmount', min: 1, max: 100, step: 1, integral: true, description: 'The number of secondary splatters around each main splatter.' },
    ],
  },
};

export const randomModeField: FieldForm = {
  kind: 'choice', label: 'Mode', member: 'mode', options: [['Random', 0], ['Super random', 1]],
  description: 'Whether to randomize the chosen censor kind or to randomize that and also its configuration.',
};

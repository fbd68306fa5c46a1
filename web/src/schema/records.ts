import * as v from 'valibot';
import {
  BarType, BlurType, CensorAreaShape, CensorKind, CensorSelectionMode, ExecutionProvider,
  FontSlant, FontWeight, GlitchType, HalftoneColorMode, LineJoin, MlModelSourceKind, PixelType, RandomMode,
  SamplingMode, ScanMode, SectioningMode, StickerDrawMode, WallOfTextDrawMode, enumValues,
} from './enums';

// Every value the page receives passes one of these schemas. Objects drop members they do not list;
// JSON objects that stand for maps become Maps keyed as the record says.

/** A finite number; the host writes a non-finite float as null, which fails here. */
export const num = v.pipe(v.number(), v.finite());
const text = v.string();
const bool = v.boolean();
const color = v.string();
const list = <T extends v.GenericSchema>(item: T) => v.array(item);
const enumOf = <E extends Record<string, string | number>>(e: E) => v.picklist(enumValues(e));

/** A JSON object keyed by numbers written as text; keys convert like the script's Number(). */
export function numberKeyedMap<T extends v.GenericSchema>(value: T) {
  return v.pipe(
    v.record(v.string(), value),
    v.transform((o): Map<number, v.InferOutput<T>> => new Map(Object.entries(o).map(([k, x]) => [Number(k), x]))),
  );
}

export function textKeyedMap<T extends v.GenericSchema>(value: T) {
  return v.pipe(
    v.record(v.string(), value),
    v.transform((o): Map<string, v.InferOutput<T>> => new Map(Object.entries(o))),
  );
}

export const SolidOrAutomaticColor = v.variant('tag', [
  v.object({ tag: v.literal('solid'), content: color }),
  v.object({ tag: v.literal('automatic'), content: v.object({ alpha: num }) }),
]);
export const GradientColor = v.object({ stops: list(v.object({ color, position: num })) });

export const CensorAreaConfig = v.object({ shape: enumOf(CensorAreaShape), size: num, rounding: num, feathering: num });
export const CensorSimpleAreaConfig = v.object({ size: num });
export const CensorAreaJoiningConfig = v.object({ rotate: bool, sameContentOnly: bool, leniency: num });
export const CensorSimpleAreaJoiningConfig = v.object({ sameContentOnly: bool, leniency: num });
export const CensorStrokeConfig = v.object({ size: num, color });
export const CensorShadowConfig = v.object({ size: num, color, offsetX: num, offsetY: num, blur: num });
export const CensorWallOfTextConfig = v.object({
  wordPool: list(text), drawMode: enumOf(WallOfTextDrawMode), size: num, gap: num, lineHeight: num,
  lineStagger: num, angle: num, color: SolidOrAutomaticColor, fontFamilyName: text,
  fontWeight: enumOf(FontWeight), fontSlant: enumOf(FontSlant), strokeSize: num, strokeColor: color,
  shadow: CensorShadowConfig,
});
export const CensorCaptionConfig = v.object({
  enabledCaptionPackNames: list(text), color: SolidOrAutomaticColor, fontFamilyName: text,
  fontWeight: enumOf(FontWeight), fontSlant: enumOf(FontSlant), lineHeight: num, padding: num,
  strokeWidth: num, strokeColor: color, shadow: CensorShadowConfig,
});

function fullFrame<E extends v.GenericSchema>(effect: E) {
  return v.object({
    area: CensorAreaConfig,
    areaJoining: v.nullish(CensorAreaJoiningConfig),
    effect,
    stroke: v.nullish(CensorStrokeConfig),
    shadow: v.nullish(CensorShadowConfig),
    wallOfText: v.nullish(CensorWallOfTextConfig),
    caption: v.nullish(CensorCaptionConfig),
  });
}

function simpleFrame<E extends v.GenericSchema>(effect: E) {
  return v.object({
    area: CensorSimpleAreaConfig,
    areaJoining: v.nullish(CensorSimpleAreaJoiningConfig),
    effect,
    wallOfText: v.nullish(CensorWallOfTextConfig),
    caption: v.nullish(CensorCaptionConfig),
  });
}

export const BarCensorEffectConfig = v.object({ type: enumOf(BarType), color, opacity: num });
export const BarCensorConfig = fullFrame(BarCensorEffectConfig);
export const PixelCensorEffectConfig = v.object({
  type: enumOf(PixelType), size: num, gridWidth: num, gridColor: color, density: num, color, bgColor: color,
  channelColors: num, grayscale: bool, scaleWithDetection: bool, samplingMode: enumOf(SamplingMode),
  colorMode: enumOf(HalftoneColorMode),
});
export const PixelCensorConfig = fullFrame(PixelCensorEffectConfig);
export const BlurCensorEffectConfig = v.object({ type: enumOf(BlurType), sigma: num, grayscale: bool });
export const BlurCensorConfig = fullFrame(BlurCensorEffectConfig);
export const NoiseCensorEffectConfig = v.object({ amount: num, monochromatic: bool });
export const NoiseCensorConfig = fullFrame(NoiseCensorEffectConfig);
export const TriangleCensorEffectConfig = v.object({
  vertexCount: num, threshold: num, accuracy: num, blur: num, lineJoin: enumOf(LineJoin),
  fillColor: SolidOrAutomaticColor, strokeColor: SolidOrAutomaticColor, strokeSize: num,
});
export const TriangleCensorConfig = fullFrame(TriangleCensorEffectConfig);
export const BoxCensorEffectConfig = v.object({
  color, strokeSize: num, strokeColor: color, displayLabel: bool, displayScore: bool, fontSize: num,
  fontFamilyName: text, fontWeight: enumOf(FontWeight), fontSlant: enumOf(FontSlant), fontColor: color,
});
export const BoxCensorConfig = simpleFrame(BoxCensorEffectConfig);
export const GlitchCensorEffectConfig = v.object({
  type: enumOf(GlitchType), chromaticVerticalShiftIntensity: num, chromaticHorizontalShiftIntensity: num,
  chromaticColorIntensity: num, panelsAmount: num, panelsMinSize: num, panelsMaxSize: num, panelsScatter: num,
  panelsSplitChance: num, panelsColor: GradientColor, panelsBorder: bool,
});
export const GlitchCensorConfig = v.object({
  area: CensorSimpleAreaConfig,
  areaJoining: v.nullish(CensorSimpleAreaJoiningConfig),
  effect: GlitchCensorEffectConfig,
});
export const StickerCensorEffectConfig = v.object({
  drawMode: enumOf(StickerDrawMode), sampleSingleSource: bool, enabledSources: list(text),
});
export const StickerCensorConfig = simpleFrame(StickerCensorEffectConfig);
export const SobelCensorEffectConfig = v.object({ inverse: bool });
export const SobelCensorConfig = fullFrame(SobelCensorEffectConfig);
export const SplatterCensorEffectConfig = v.object({
  recursions: num, centering: num, scale: num, amount: num, subScale: num, subAmount: num,
  colorPool: list(v.object({ color: SolidOrAutomaticColor, weight: num })),
});
export const SplatterCensorConfig = simpleFrame(SplatterCensorEffectConfig);
export const RandomCensorConfig = v.object({ mode: enumOf(RandomMode), censorWeights: numberKeyedMap(num) });

const perKindConfigs = {
  barCensorConfig: v.nullable(BarCensorConfig),
  pixelCensorConfig: v.nullable(PixelCensorConfig),
  blurCensorConfig: v.nullable(BlurCensorConfig),
  noiseCensorConfig: v.nullable(NoiseCensorConfig),
  triangleCensorConfig: v.nullable(TriangleCensorConfig),
  boxCensorConfig: v.nullable(BoxCensorConfig),
  glitchCensorConfig: v.nullable(GlitchCensorConfig),
  stickerCensorConfig: v.nullable(StickerCensorConfig),
  sobelCensorConfig: v.nullable(SobelCensorConfig),
  splatterCensorConfig: v.nullable(SplatterCensorConfig),
  randomCensorConfig: v.nullable(RandomCensorConfig),
};

const contentKinds = numberKeyedMap(bool);

export const CensorSelection = v.object({
  id: num,
  isJoinedWithPreviousSelection: bool,
  name: text,
  censorKind: enumOf(CensorKind),
  contentKinds,
  mode: enumOf(CensorSelectionMode),
  ...perKindConfigs,
});
export const CensorSelectionSave = v.object({
  censorKind: enumOf(CensorKind),
  contentKinds,
  mode: enumOf(CensorSelectionMode),
  ...perKindConfigs,
});

const censorConfigMembers = {
  censorSelections: list(CensorSelection),
  censorSelectionSaves: textKeyedMap(CensorSelectionSave),
  fontPaths: textKeyedMap(text),
};
/** The page's censor configuration: the layers, the saves and the font paths. */
export const CensorConfig = v.object(censorConfigMembers);

export const ScanSectioningConfig = v.object({ mode: enumOf(SectioningMode), columns: num, rows: num, overlap: num });
export const ScanObjectFilteringConfig = v.object({
  scoreThreshold: num, IouThreshold: num, IouThresholdInSectionsOverlap: num,
});
export const ScanObjectTrackingConfig = v.object({
  lowScoreThreshold: num, highScoreThreshold: num, IouThreshold: num, memoryDuration: num,
});
export const ScanPerformanceConfig = v.object({
  interThreadCount: num, intraThreadCount: num, executionProvider: enumOf(ExecutionProvider),
});
export const MlModel = v.object({
  name: text,
  path: v.nullable(text),
  sourceKind: enumOf(MlModelSourceKind),
  urlSource: v.nullable(text),
  fileSource: v.nullable(text),
  inputName: text,
  inputWidth: num,
  inputHeight: num,
  outputName: text,
  outputStrideCount: num,
  outputValueCount: num,
  isE2e: bool,
  outputContentMapping: numberKeyedMap(v.nullable(num)),
  desc: text,
  isEditable: bool,
});

const modelId = v.pipe(
  v.string(),
  v.check((k) => k.trim() !== '' && !Number.isNaN(Number(k)), 'Must be a valid number'),
);
const availableMlModels = v.pipe(
  v.record(modelId, MlModel),
  v.transform((o): Map<number, MlModel> => new Map(Object.entries(o).map(([k, m]) => [Number(k), m]))),
);

const scanConfigMembers = {
  mlModel: num,
  mode: enumOf(ScanMode),
  rateLimit: num,
  sectioning: ScanSectioningConfig,
  objectFiltering: ScanObjectFilteringConfig,
  objectTracking: ScanObjectTrackingConfig,
  performance: ScanPerformanceConfig,
  availableMlModels,
};
export const ScanConfig = v.object(scanConfigMembers);

export const KeybindModifiers = v.object({ alt: bool, ctrl: bool, meta: bool, shift: bool });
export const Keybind = v.object({ modifiers: KeybindModifiers, key: num });
export const KeybindsConfig = v.object({ exit: Keybind, openScreenshotsFolder: Keybind, screenshot: Keybind });
export const DebugConfig = v.object({
  logoOverlay: bool, exitKeybindOverlay: bool, performanceOverlay: bool, performanceLogging: bool,
  resourceUsageOverlay: bool, scanSectionsOverlay: bool,
});
export const InstancesConfig = v.object({ disableWindowsTransitions: bool, enableWindowsIconicRepresentation: bool });

const DisplayKind = v.picklist(['Monitor', 'Window']);
export const InstanceCreation = v.object({ displayKind: DisplayKind, displaySelectorWindowsLabels: list(text) });
export const Instance = v.object({
  id: v.pipe(v.number(), v.integer(), v.minValue(0)),
  displayName: v.nullable(text),
  displayKind: DisplayKind,
  status: v.picklist(['starting', 'running', 'stopping', 'error']),
  /** Why the instance censors nothing while it runs (its model could not be loaded); present only then. */
  cannotCensor: v.optional(text),
});
/** The payload of `set_instances_state` and the parsed answer of `get_instances_state`. */
export const InstancesState = v.object({
  instanceCreation: v.nullable(InstanceCreation),
  instance: v.nullable(Instance),
  /** Why the last instance failed; present only while no instance and no creation exists. */
  endedWith: v.optional(text),
});

/** A font file: its bytes (a byte array, not a JSON array) and what the family is. */
export const Font = v.object({
  data: v.instance(Uint8Array),
  details: v.object({ familyName: text, style: v.object({ weight: num, width: num, slant: num }) }),
});

/** The answer of `get_state` as the page keeps it. */
export const PageState = v.object({
  instancesConfig: InstancesConfig,
  censorConfig: CensorConfig,
  scanConfig: ScanConfig,
  keybindsConfig: KeybindsConfig,
  debugConfig: DebugConfig,
});

function allOptional<T extends Record<string, v.GenericSchema>>(members: T) {
  return Object.fromEntries(Object.entries(members).map(([k, s]) => [k, v.optional(s)])) as {
    [K in keyof T]: v.OptionalSchema<T[K], undefined>;
  };
}

/** A `state_set` payload: every member may be missing (not null); a present member is whole. */
export const PartialPageState = v.object({
  instancesConfig: v.optional(InstancesConfig),
  censorConfig: v.optional(v.object(allOptional(censorConfigMembers))),
  scanConfig: v.optional(v.object(allOptional(scanConfigMembers))),
  keybindsConfig: v.optional(KeybindsConfig),
  debugConfig: v.optional(DebugConfig),
});

/** The answer of `get_default_configs`. */
export const DefaultConfigs = v.object({
  censorAreaConfig: CensorAreaConfig,
  censorSimpleAreaConfig: CensorSimpleAreaConfig,
  censorAreaJoiningConfig: CensorAreaJoiningConfig,
  censorSimpleAreaJoiningConfig: CensorSimpleAreaJoiningConfig,
  censorStrokeConfig: CensorStrokeConfig,
  censorShadowConfig: CensorShadowConfig,
  censorWallOfTextConfig: CensorWallOfTextConfig,
  censorCaptionConfig: CensorCaptionConfig,
  barCensorEffectConfig: BarCensorEffectConfig,
  barCensorConfig: BarCensorConfig,
  pixelCensorEffectConfig: PixelCensorEffectConfig,
  pixelCensorConfig: PixelCensorConfig,
  blurCensorEffectConfig: BlurCensorEffectConfig,
  blurCensorConfig: BlurCensorConfig,
  noiseCensorEffectConfig: NoiseCensorEffectConfig,
  noiseCensorConfig: NoiseCensorConfig,
  triangleCensorEffectConfig: TriangleCensorEffectConfig,
  triangleCensorConfig: TriangleCensorConfig,
  boxCensorEffectConfig: BoxCensorEffectConfig,
  boxCensorConfig: BoxCensorConfig,
  glitchCensorEffectConfig: GlitchCensorEffectConfig,
  glitchCensorConfig: GlitchCensorConfig,
  stickerCensorEffectConfig: StickerCensorEffectConfig,
  stickerCensorConfig: StickerCensorConfig,
  sobelCensorEffectConfig: SobelCensorEffectConfig,
  sobelCensorConfig: SobelCensorConfig,
  splatterCensorEffectConfig: SplatterCensorEffectConfig,
  splatterCensorConfig: SplatterCensorConfig,
  randomCensorConfig: RandomCensorConfig,
  instancesConfig: InstancesConfig,
  censorConfig: CensorConfig,
  mlModel: MlModel,
  scanConfig: ScanConfig,
  keybindsConfig: KeybindsConfig,
  debugConfig: DebugConfig,
});

export type SolidOrAutomaticColor = v.InferOutput<typeof SolidOrAutomaticColor>;
export type GradientColor = v.InferOutput<typeof GradientColor>;
export type CensorAreaConfig = v.InferOutput<typeof CensorAreaConfig>;
export type CensorSimpleAreaConfig = v.InferOutput<typeof CensorSimpleAreaConfig>;
export type CensorAreaJoiningConfig = v.InferOutput<typeof CensorAreaJoiningConfig>;
export type CensorSimpleAreaJoiningConfig = v.InferOutput<typeof CensorSimpleAreaJoiningConfig>;
export type CensorStrokeConfig = v.InferOutput<typeof CensorStrokeConfig>;
export type CensorShadowConfig = v.InferOutput<typeof CensorShadowConfig>;
export type CensorWallOfTextConfig = v.InferOutput<typeof CensorWallOfTextConfig>;
export type CensorCaptionConfig = v.InferOutput<typeof CensorCaptionConfig>;
export type BarCensorConfig = v.InferOutput<typeof BarCensorConfig>;
export type RandomCensorConfig = v.InferOutput<typeof RandomCensorConfig>;
export type CensorSelection = v.InferOutput<typeof CensorSelection>;
export type CensorSelectionSave = v.InferOutput<typeof CensorSelectionSave>;
export type CensorConfig = v.InferOutput<typeof CensorConfig>;
export type ScanConfig = v.InferOutput<typeof ScanConfig>;
export type MlModel = v.InferOutput<typeof MlModel>;
export type Keybind = v.InferOutput<typeof Keybind>;
export type KeybindsConfig = v.InferOutput<typeof KeybindsConfig>;
export type DebugConfig = v.InferOutput<typeof DebugConfig>;
export type InstancesConfig = v.InferOutput<typeof InstancesConfig>;
export type InstanceCreation = v.InferOutput<typeof InstanceCreation>;
export type Instance = v.InferOutput<typeof Instance>;
export type InstancesState = v.InferOutput<typeof InstancesState>;
export type Font = v.InferOutput<typeof Font>;
export type PageState = v.InferOutput<typeof PageState>;
export type PartialPageState = v.InferOutput<typeof PartialPageState>;
export type DefaultConfigs = v.InferOutput<typeof DefaultConfigs>;


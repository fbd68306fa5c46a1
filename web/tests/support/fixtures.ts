// The host's JSON as get_state and get_default_configs write it for a fresh installation: the default
// records of the default-state builder, maps as objects keyed by decimal text.

type Json = Record<string, unknown>;

const shadow = (): Json => ({ size: 0.0, color: '#00000080', offsetX: 0.0, offsetY: 0.0, blur: 0.0 });
const area = (): Json => ({ shape: 0, size: 1.0, rounding: 0.0, feathering: 0.0 });
const simpleArea = (): Json => ({ size: 1.0 });
const automatic = (): Json => ({ tag: 'automatic', content: { alpha: 1.0 } });

const effects = {
  bar: (): Json => ({ type: 0, color: '#000000', opacity: 1.0 }),
  pixel: (): Json => ({
    type: 0, size: 20.0, gridWidth: 0.0, gridColor: '#FFFFFF', density: 1.0, color: '#FFFFFF', bgColor: '#000000',
    channelColors: 256, grayscale: false, scaleWithDetection: true, samplingMode: 0, colorMode: 1,
  }),
  blur: (): Json => ({ type: 0, sigma: 20.0, grayscale: false }),
  noise: (): Json => ({ amount: 0.8, monochromatic: true }),
  triangle: (): Json => ({
    vertexCount: 700, threshold: 0.5, accuracy: 0.7, blur: 1.0, lineJoin: 0, fillColor: automatic(),
    strokeColor: automatic(), strokeSize: 0.0,
  }),
  box: (): Json => ({
    color: '#00000000', strokeSize: 2.0, strokeColor: '#FFFFFF', displayLabel: true, displayScore: true,
    fontSize: 2.0, fontFamilyName: 'Noto Sans Symbols', fontWeight: 1, fontSlant: 0, fontColor: '#000000',
  }),
  glitch: (): Json => ({
    type: 0, chromaticVerticalShiftIntensity: 1.0, chromaticHorizontalShiftIntensity: 1.0,
    chromaticColorIntensity: 1.0, panelsAmount: 4, panelsMinSize: 0.85, panelsMaxSize: 1.45, panelsScatter: 0.25,
    panelsSplitChance: 0.2,
    panelsColor: { stops: [{ color: '#0000008A', position: 0.0 }, { color: '#0000008A', position: 100.0 }] },
    panelsBorder: false,
  }),
  sticker: (): Json => ({ drawMode: 1, sampleSingleSource: false, enabledSources: [] }),
  sobel: (): Json => ({ inverse: false }),
  splatter: (): Json => ({
    recursions: 2, centering: 2, scale: 1.0, amount: 5, subScale: 1.0, subAmount: 10,
    colorPool: Array.from({ length: 6 }, () => ({ color: automatic(), weight: 1.0 })),
  }),
};

const full = (effect: Json): Json => ({
  area: area(), areaJoining: null, effect, stroke: null, shadow: null, wallOfText: null, caption: null,
});
const simple = (effect: Json): Json => ({ area: simpleArea(), areaJoining: null, effect, wallOfText: null, caption: null });

const kinds = {
  bar: () => full(effects.bar()),
  pixel: () => full(effects.pixel()),
  blur: () => full(effects.blur()),
  noise: () => full(effects.noise()),
  triangle: () => full(effects.triangle()),
  box: () => simple(effects.box()),
  glitch: (): Json => ({ area: simpleArea(), areaJoining: null, effect: effects.glitch() }),
  sticker: () => simple(effects.sticker()),
  sobel: () => full(effects.sobel()),
  splatter: () => simple(effects.splatter()),
};

const random = (): Json => ({
  mode: 0,
  censorWeights: Object.fromEntries(['3', '1', '2', '12', '4', '5', '6', '7', '8', '9'].map((k) => [k, 1.0])),
});

const noKindConfigs = (): Json => ({
  barCensorConfig: null, pixelCensorConfig: null, blurCensorConfig: null, noiseCensorConfig: null,
  triangleCensorConfig: null, boxCensorConfig: null, glitchCensorConfig: null, stickerCensorConfig: null,
  sobelCensorConfig: null, splatterCensorConfig: null, randomCensorConfig: null,
});

const kFontFolder = '/opt/tessaly/assets/fonts';
const fontNames = [
  'noto-sans-0-1-1', 'noto-sans-0-0-0', 'noto-sans-0-0-1', 'noto-sans-0-2-0', 'noto-sans-0-2-1',
  'noto-sans-symbol-0-1-0',
];

export function censorConfigJson(): Json {
  return {
    censorSelections: [
      {
        id: 0,
        isJoinedWithPreviousSelection: true,
        name: '',
        censorKind: 3,
        contentKinds: Object.fromEntries(
          [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 14, 15, 16, 17, 18, 19].map((k) => [String(k), true]),
        ),
        mode: 0,
        ...noKindConfigs(),
      },
    ],
    censorSelectionSaves: {},
    defaultBarCensorConfig: kinds.bar(),
    defaultPixelCensorConfig: kinds.pixel(),
    defaultBlurCensorConfig: kinds.blur(),
    defaultNoiseCensorConfig: kinds.noise(),
    defaultTriangleCensorConfig: kinds.triangle(),
    defaultBoxCensorConfig: kinds.box(),
    defaultGlitchCensorConfig: kinds.glitch(),
    defaultStickerCensorConfig: kinds.sticker(),
    defaultSobelCensorConfig: kinds.sobel(),
    defaultSplatterCensorConfig: kinds.splatter(),
    defaultRandomCensorConfig: random(),
    stickerPackPaths: {},
    captionPackPaths: {},
    fontPaths: Object.fromEntries(fontNames.map((n) => [n, `${kFontFolder}/${n}.bin`])),
  };
}

const seq24 = (): Json => {
  const out: Json = {};
  let i = 0;
  for (let k = 0; k < 26; k++) out[String(k)] = k === 16 || k === 18 ? null : i++;
  return out;
};
const list18 = (): Json => {
  const idx = [13, 8, 2, 17, 3, 16, 4, 0, null, 14, 5, null, 1, 12, 9, 7, 10, 11, 15, 6, null, null, null, null, null, null];
  return Object.fromEntries(idx.map((v, k) => [String(k), v]));
};

const kModelServer = 'https://models.tessaly.invalid/Lindexa/models/';

function model(id: number): Json {
  const rows = [
    ['Quillmar v2 640m', 'assets/ml_models/quillmar_v2_640m.onnx', 0, null, 'quillmar_v2_640m.onnx', 640, 8400, 28, seq24,
      'ML model capable of detecting most content kinds that balances performance and accuracy with its medium model size.'],
    ['Quillmar v2 640s', null, 1, 'quillmar_v2_640s.onnx', 'quillmar_v2_640s.onnx', 640, 8400, 28, seq24,
      'ML model capable of detecting most content kinds that trades some accuracy for performance with its small model size.'],
    ['Legacy 320n', null, 1, 'legacy_320n.onnx', 'legacy_320n', 320, 2100, 22, list18,
      'ML model uncapable of detecting most content kinds that trades considerable accuracy for performance with its nano model size and reduced image input size.'],
    ['Legacy 640m', null, 1, 'legacy_640m.onnx', 'legacy_640m', 640, 8400, 22, list18,
      'ML model uncapable of detecting most content kinds that balances performance and accuracy with its medium model size.'],
  ] as const;
  const [name, path, sourceKind, url, fileSource, size, stride, values, mapping, desc] = rows[id]!;
  return {
    name, path, sourceKind, urlSource: url === null ? null : kModelServer + url, fileSource, inputName: 'images',
    inputWidth: size, inputHeight: size, outputName: 'output0', outputStrideCount: stride, outputValueCount: values,
    isE2e: false, outputContentMapping: mapping(), desc, isEditable: false,
  };
}

export function mlModelTemplateJson(): Json {
  return {
    name: '', path: null, sourceKind: 0, urlSource: null, fileSource: null, inputName: '', inputWidth: 0,
    inputHeight: 0, outputName: '0', outputStrideCount: 0, outputValueCount: 0, isE2e: false,
    outputContentMapping: {}, desc: '', isEditable: true,
  };
}

export function scanConfigJson(): Json {
  return {
    mlModel: 0,
    mode: 0,
    rateLimit: 60.0,
    sectioning: { mode: 1, columns: 1, rows: 1, overlap: 0.25 },
    objectFiltering: { scoreThreshold: 0.16, IouThreshold: 0.4, IouThresholdInSectionsOverlap: 0.4 },
    objectTracking: { lowScoreThreshold: 0.25, highScoreThreshold: 0.3, IouThreshold: 0.2, memoryDuration: 1000.0 },
    performance: { interThreadCount: 4, intraThreadCount: 4, executionProvider: 2 },
    availableMlModels: Object.fromEntries([0, 1, 2, 3].map((id) => [String(id), model(id)])),
  };
}

const keybind = (key: number): Json => ({ modifiers: { ctrl: false, meta: false, alt: true, shift: true }, key });

export function keybindsConfigJson(): Json {
  return { exit: keybind(18), openScreenshotsFolder: keybind(33), screenshot: keybind(31) };
}

export function debugConfigJson(): Json {
  return {
    logoOverlay: true, exitKeybindOverlay: true, performanceOverlay: false, performanceLogging: false,
    resourceUsageOverlay: false, scanSectionsOverlay: false,
  };
}

export function instancesConfigJson(): Json {
  return { disableWindowsTransitions: true, enableWindowsIconicRepresentation: true };
}

/** The answer of get_state for a fresh installation. */
export function stateJson(): Json {
  return {
    censorConfig: censorConfigJson(),
    scanConfig: scanConfigJson(),
    keybindsConfig: keybindsConfigJson(),
    debugConfig: debugConfigJson(),
    instancesConfig: instancesConfigJson(),
    mainWindowCoords: { x: null, y: null, width: null, height: null },
    version: '1.4.1',
  };
}

/**
 * The state once the page has shown the layer: its card gave it the default configuration of its kind.
 * Flows that count set_state calls start from it, so the card's fill is not one of them.
 */
export function shownStateJson(): Json {
  const state = stateJson();
  const censor = state.censorConfig as { censorSelections: Json[] };
  censor.censorSelections[0]!.barCensorConfig = kinds.bar();
  return state;
}

/** The answer of get_default_configs: 35 members in the host's order. */
export function defaultConfigsJson(): Json {
  return {
    censorAreaConfig: area(),
    censorSimpleAreaConfig: simpleArea(),
    censorAreaJoiningConfig: { rotate: true, sameContentOnly: true, leniency: 0.0 },
    censorSimpleAreaJoiningConfig: { sameContentOnly: true, leniency: 0.0 },
    censorStrokeConfig: { size: 0.0, color: '#FFFFFF' },
    censorShadowConfig: shadow(),
    censorWallOfTextConfig: {
      wordPool: ['Censored'], drawMode: 0, size: 1.5, gap: 2, lineHeight: 1.5, lineStagger: 5, angle: 0.0,
      color: automatic(), fontFamilyName: 'Noto Sans', fontWeight: 1, fontSlant: 0, strokeSize: 0.0,
      strokeColor: '#000000', shadow: shadow(),
    },
    censorCaptionConfig: {
      enabledCaptionPackNames: ['default'], color: { tag: 'solid', content: '#FFFFFF' }, fontFamilyName: 'Noto Sans',
      fontWeight: 1, fontSlant: 0, lineHeight: 1.2, padding: 15.0, strokeWidth: 0.0, strokeColor: '#000000',
      shadow: shadow(),
    },
    barCensorEffectConfig: effects.bar(),
    barCensorConfig: kinds.bar(),
    pixelCensorEffectConfig: effects.pixel(),
    pixelCensorConfig: kinds.pixel(),
    blurCensorEffectConfig: effects.blur(),
    blurCensorConfig: kinds.blur(),
    noiseCensorEffectConfig: effects.noise(),
    noiseCensorConfig: kinds.noise(),
    triangleCensorEffectConfig: effects.triangle(),
    triangleCensorConfig: kinds.triangle(),
    boxCensorEffectConfig: effects.box(),
    boxCensorConfig: kinds.box(),
    glitchCensorEffectConfig: effects.glitch(),
    glitchCensorConfig: kinds.glitch(),
    stickerCensorEffectConfig: effects.sticker(),
    stickerCensorConfig: kinds.sticker(),
    sobelCensorEffectConfig: effects.sobel(),
    sobelCensorConfig: kinds.sobel(),
    splatterCensorEffectConfig: effects.splatter(),
    splatterCensorConfig: kinds.splatter(),
    randomCensorConfig: random(),
    instancesConfig: instancesConfigJson(),
    censorConfig: censorConfigJson(),
    mlModel: mlModelTemplateJson(),
    scanConfig: scanConfigJson(),
    keybindsConfig: keybindsConfigJson(),
    debugConfig: debugConfigJson(),
  };
}

/** The instances state text that get_instances_state answers while nothing runs. */
export const kIdleInstancesStateText = JSON.stringify({ instanceCreation: null, instance: null });

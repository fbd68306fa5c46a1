// Enumerations of the configuration as the page holds them: numbers on the wire, names in code.

export enum ContentKind {
  Tummy = 0, TummyCovered = 1, Buttocks = 2, ButtocksCovered = 3, FemaleBreast = 4, FemaleBreastCovered = 5,
  FemaleGenitals = 6, FemaleGenitalsCovered = 7, MaleGenitalsCovered = 8, MaleGenitals = 9, MaleBreast = 10,
  MaleBreastCovered = 11, FemaleFace = 12, MaleFace = 13, FootCovered = 14, Foot = 15, ArmpitCovered = 16,
  Armpit = 17, AnusCovered = 18, Anus = 19, Eye = 20, Mouth = 21, NippleCovered = 22, Nipple = 23,
  HandCovered = 24, Hand = 25,
}

/** 10 (Mixed) passes the schema; the page never offers it. */
export enum CensorKind {
  Pixel = 1, Blur = 2, Bar = 3, Triangle = 4, Box = 5, Glitch = 6, Sticker = 7, Sobel = 8, Splatter = 9,
  Mixed = 10, Random = 11, Noise = 12,
}

export enum CensorSelectionMode { Regular = 0, Inverse = 1 }
export enum CensorAreaShape { Rectangle = 0, Circle = 1, Ellipse = 2, Heart = 3, Line = 4 }
export enum BarType { Paint = 0, Erase = 1 }
export enum PixelType { Mosaic = 0, Hexagon = 1, Glitch = 2, Halftone = 3 }
export enum SamplingMode { Accurate = 0, Quick = 1 }
export enum HalftoneColorMode { Cmyk = 0, Simple = 1 }
export enum BlurType { Gaussian = 0, Diffusion = 1 }
export enum LineJoin { Miter = 0, Round = 1, Bevel = 2 }
export enum GlitchType { Chromatic = 0, Panels = 1 }
export enum StickerDrawMode { PerBodyPart = 0, PerDetection = 1 }
export enum RandomMode { Random = 0, SuperRandom = 1 }
export enum WallOfTextDrawMode { Single = 0, Multiple = 1, All = 2 }
export enum FontWeight { Light = 0, Normal = 1, Bold = 2 }
export enum FontSlant { Upright = 0, Italic = 1 }
export enum ScanMode { Sync = 0, Async = 1 }
export enum SectioningMode { Fixed = 0, Adaptive = 1 }
export enum ExecutionProvider { TensorRTRTX = 0, CUDA = 1, DirectML = 2 }
export enum MlModelSourceKind { File = 0, Url = 1 }

/** The numeric values of a numeric enum object. */
export function enumValues<E extends Record<string, string | number>>(e: E): number[] {
  return Object.values(e).filter((v): v is number => typeof v === 'number');
}

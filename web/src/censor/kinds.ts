import { CensorKind, ContentKind, CensorSelectionMode } from '../schema/enums';

// The censor kinds, content kinds and modes the pages offer, in the order they are shown, with their
// names and the button images under /buttons/.

export interface IconChoice<K extends number> {
  value: K;
  name: string;
  icon: string;
}

const icon = (file: string) => `/buttons/${file}.png`;

export const censorKindChoices: IconChoice<CensorKind>[] = [
  { value: CensorKind.Bar, name: 'Bar', icon: icon('bar') },
  { value: CensorKind.Pixel, name: 'Pixel', icon: icon('pixel') },
  { value: CensorKind.Blur, name: 'Blur', icon: icon('blur') },
  { value: CensorKind.Noise, name: 'Noise', icon: icon('noise') },
  { value: CensorKind.Triangle, name: 'Triangle', icon: icon('triangle') },
  { value: CensorKind.Box, name: 'Box', icon: icon('box') },
  { value: CensorKind.Glitch, name: 'Glitch', icon: icon('glitch') },
  { value: CensorKind.Sticker, name: 'Sticker', icon: icon('sticker') },
  { value: CensorKind.Sobel, name: 'Sobel', icon: icon('sobel') },
  { value: CensorKind.Splatter, name: 'Splatter', icon: icon('splatter') },
  { value: CensorKind.Random, name: 'Random', icon: icon('random') },
];

export const contentKindChoices: IconChoice<ContentKind>[] = [
  { value: ContentKind.FemaleFace, name: '♀ Face', icon: icon('face_female') },
  { value: ContentKind.MaleFace, name: '♂ Face', icon: icon('face_male') },
  { value: ContentKind.Eye, name: 'Eye', icon: icon('eye') },
  { value: ContentKind.Mouth, name: 'Mouth', icon: icon('mouth') },
  { value: ContentKind.FemaleBreastCovered, name: '♀ Breast', icon: icon('breasts_female_covered') },
  { value: ContentKind.FemaleBreast, name: '♀ Bare Breast', icon: icon('breasts_female_exposed') },
  { value: ContentKind.MaleBreastCovered, name: '♂ Breast', icon: icon('breasts_male_covered') },
  { value: ContentKind.MaleBreast, name: '♂ Bare Breast', icon: icon('breasts_male_exposed') },
  { value: ContentKind.NippleCovered, name: 'Nipple', icon: icon('nipple_covered') },
  { value: ContentKind.Nipple, name: 'Bare Nipple', icon: icon('nipple_exposed') },
  { value: ContentKind.ArmpitCovered, name: 'Armpit', icon: icon('armpit_covered') },
  { value: ContentKind.Armpit, name: 'Bare Armpit', icon: icon('armpit_exposed') },
  { value: ContentKind.TummyCovered, name: 'Tummy', icon: icon('belly_covered') },
  { value: ContentKind.Tummy, name: 'Bare Tummy', icon: icon('belly_exposed') },
  { value: ContentKind.HandCovered, name: 'Hand', icon: icon('hand_covered') },
  { value: ContentKind.Hand, name: 'Bare Hand', icon: icon('hand_exposed') },
  { value: ContentKind.ButtocksCovered, name: 'Buttocks', icon: icon('buttocks_covered') },
  { value: ContentKind.Buttocks, name: 'Bare Buttocks', icon: icon('buttocks_exposed') },
  { value: ContentKind.AnusCovered, name: 'Anus', icon: icon('anus_covered') },
  { value: ContentKind.Anus, name: 'Bare Anus', icon: icon('anus_exposed') },
  { value: ContentKind.FemaleGenitalsCovered, name: '♀ Genitals', icon: icon('genitals_female_covered') },
  { value: ContentKind.FemaleGenitals, name: '♀ Bare Genitals', icon: icon('genitals_female_exposed') },
  { value: ContentKind.MaleGenitalsCovered, name: '♂ Genitals', icon: icon('genitals_male_covered') },
  { value: ContentKind.MaleGenitals, name: '♂ Bare Genitals', icon: icon('genitals_male_exposed') },
  { value: ContentKind.FootCovered, name: 'Foot', icon: icon('feet_covered') },
  { value: ContentKind.Foot, name: 'Bare Foot', icon: icon('feet_exposed') },
];

export const modeChoices: IconChoice<CensorSelectionMode>[] = [
  { value: CensorSelectionMode.Regular, name: 'Regular', icon: icon('bar') },
  { value: CensorSelectionMode.Inverse, name: 'Inverse', icon: icon('inverse_mode') },
];

/** The layer member that holds each censor kind's configuration. */
export const configKeyOfKind = {
  [CensorKind.Bar]: 'barCensorConfig',
  [CensorKind.Pixel]: 'pixelCensorConfig',
  [CensorKind.Blur]: 'blurCensorConfig',
  [CensorKind.Noise]: 'noiseCensorConfig',
  [CensorKind.Triangle]: 'triangleCensorConfig',
  [CensorKind.Box]: 'boxCensorConfig',
  [CensorKind.Glitch]: 'glitchCensorConfig',
  [CensorKind.Sticker]: 'stickerCensorConfig',
  [CensorKind.Sobel]: 'sobelCensorConfig',
  [CensorKind.Splatter]: 'splatterCensorConfig',
  [CensorKind.Random]: 'randomCensorConfig',
} as const;

export type KindConfigKey = (typeof configKeyOfKind)[keyof typeof configKeyOfKind];
export const kindConfigKeys: KindConfigKey[] = Object.values(configKeyOfKind);

export function configKey(kind: CensorKind): KindConfigKey | undefined {
  return (configKeyOfKind as Partial<Record<number, KindConfigKey>>)[kind];
}

import type { FieldForm } from '../censor/editor_tables';

// The fields of the Scan page's sections: labels, members, ranges, steps and descriptions.

const threshold = (label: string, member: string, description: string): FieldForm => ({
  kind: 'number', label, member, min: 0, max: 1, step: 0.05, description,
});
const threads = (label: string, member: string, description: string): FieldForm => ({
  kind: 'number', label, member, min: 1, max: 8, step: 1, integral: true, description,
});

export const scanSections: { label: string; member: 'sectioning' | 'objectFiltering' | 'objectTracking' | 'performance'; fields: FieldForm[] }[] = [
  {
    label: 'Sectioning',
    member: 'sectioning',
    fields: [
      { kind: 'choice', label: 'Mode', member: 'mode', options: [['Adaptive', 1], ['Fixed', 0]], description: 'Whether to section into fixed columns and rows or to adaptively section given the aspect ratio.' },
      { kind: 'number', label: 'Overlap', member: 'overlap', min: 0, max: 100, step: 5, percent: true, description: 'The percentage by which sections overlap.' },
      { kind: 'number', label: 'Columns', member: 'columns', min: 1, max: 8, step: 1, integral: true, description: 'The number of columns to section into.', when: (c) => c.mode === 0 },
      { kind: 'number', label: 'Rows', member: 'rows', min: 1, max: 8, step: 1, integral: true, description: 'The number of rows to section into.', when: (c) => c.mode === 0 },
    ],
  },
  {
    label: 'Object filtering',
    member: 'objectFiltering',
    fields: [
      threshold('Score threshold', 'scoreThreshold', 'The score under which detections are discarded.'),
      threshold('IOU threshold', 'IouThreshold', 'The IOU over which detections are considered to be duplicates and are discarded.'),
      threshold('IOU threshold in sections overlap', 'IouThresholdInSectionsOverlap', 'The IOU over which detections in sections overlap are considered to be duplicates and are discarded.'),
    ],
  },
  {
    label: 'Object tracking',
    member: 'objectTracking',
    fields: [
      threshold('Low score threshold', 'lowScoreThreshold', 'The score over which detections are matched against if persistent enough.'),
      threshold('High score threshold', 'highScoreThreshold', 'The score over which detections are always matched against.'),
      threshold('IOU threshold', 'IouThreshold', 'The IOU over which detections are considered to be of the same object'),
      { kind: 'number', label: 'Memory duration', member: 'memoryDuration', min: 50, max: 10000, step: 50, integral: true, ghost: 'ms', description: 'The duration for which detections are remembered for matching against.' },
    ],
  },
  {
    label: 'Performance',
    member: 'performance',
    fields: [
      threads('Inter thread count', 'interThreadCount', 'The number of threads used to parallelize the execution of the neural network graph.'),
      threads('Intra thread count', 'intraThreadCount', 'The number of threads used to parallelize the execution within nodes of the neural network.'),
      { kind: 'choice', label: 'Execution provider', member: 'executionProvider', options: [['CUDA', 1], ['DirectML', 2], ['TensorRT RTX', 0]], description: 'The execution provider to use. TensorRT RTX and CUDA are only available for Nvidia GPUs. DirectML is available for GPUs of any vendor.' },
    ],
  },
];

const tensor = (label: string, member: string, description: string): FieldForm => ({
  kind: 'number', label, member, min: 0, max: 50000, step: 50, integral: true, description,
});

/** The model editor's plain fields, in grid order (Source comes before them, the content grid after). */
export const modelFields: FieldForm[] = [
  { kind: 'switch', label: 'E2E', member: 'isE2e', description: 'Whether the model uses end-to-end output.' },
  { kind: 'text', label: 'Input name', member: 'inputName', description: "The expected name of the model's input tensor." },
  { kind: 'text', label: 'Output name', member: 'outputName', description: "The name of the model's output tensor." },
  tensor('Input width', 'inputWidth', "The expected width of the model's input tensor."),
  tensor('Output stride', 'outputStrideCount', "The stride count of the model's output tensor."),
  tensor('Input height', 'inputHeight', "The expected height of the model's input tensor."),
  tensor('Output values', 'outputValueCount', "The value count of the model's output tensor."),
];

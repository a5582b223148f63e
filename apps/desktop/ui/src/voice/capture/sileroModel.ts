// Reads the Silero VAD network's weights straight out of its ONNX file. The
// file is a protocol buffer; only the few fields that lead to the weights are
// read: the model's graph, the conditional node's 16 kHz branch, and the
// constant tensors inside that branch. No general ONNX support is intended.

/** Names of the weights the network needs, with the shapes they must have. */
export const SILERO_TENSORS: Record<string, number[]> = {
  "stft.forward_basis_buffer": [258, 1, 256],
  "encoder.0.reparam_conv.weight": [128, 129, 3],
  "encoder.0.reparam_conv.bias": [128],
  "encoder.1.reparam_conv.weight": [64, 128, 3],
  "encoder.1.reparam_conv.bias": [64],
  "encoder.2.reparam_conv.weight": [64, 64, 3],
  "encoder.2.reparam_conv.bias": [64],
  "encoder.3.reparam_conv.weight": [128, 64, 3],
  "encoder.3.reparam_conv.bias": [128],
  "decoder.rnn.weight_ih": [512, 128],
  "decoder.rnn.weight_hh": [512, 128],
  "decoder.rnn.bias_ih": [512],
  "decoder.rnn.bias_hh": [512],
  "decoder.decoder.2.weight": [1, 128, 1],
  "decoder.decoder.2.bias": [1],
};

export type SileroWeights = Record<string, Float32Array>;

// Field numbers of the ONNX messages that are read.
const MODEL_GRAPH = 7;
const GRAPH_NODE = 1;
const NODE_ATTRIBUTE = 5;
const ATTRIBUTE_NAME = 1;
const ATTRIBUTE_TENSOR = 5;
const ATTRIBUTE_GRAPH = 6;
const TENSOR_DIMS = 1;
const TENSOR_DATA_TYPE = 2;
const TENSOR_NAME = 8;
const TENSOR_RAW_DATA = 9;
const FLOAT = 1;

const WIRE_VARINT = 0;
const WIRE_FIXED64 = 1;
const WIRE_BYTES = 2;
const WIRE_FIXED32 = 5;

/** One field of a message: its number, wire type, and value (a number or the bytes). */
interface Field {
  number: number;
  wire: number;
  value: number;
  bytes: Uint8Array;
}

const NO_BYTES: Uint8Array = new Uint8Array(0);

function truncated(): Error {
  return new Error("silero: the model file is truncated");
}

function readVarint(data: Uint8Array, at: { pos: number }): number {
  // Numbers beyond 2^53 lose precision; no field read here comes near that.
  let value = 0;
  let scale = 1;
  for (let i = 0; i < 10; i++) {
    if (at.pos >= data.length) throw truncated();
    const byte = data[at.pos++];
    value += (byte & 0x7f) * scale;
    if ((byte & 0x80) === 0) return value;
    scale *= 128;
  }
  throw new Error("silero: malformed protobuf varint");
}

/** The fields of one message, in order. */
function fields(data: Uint8Array): Field[] {
  const out: Field[] = [];
  const at = { pos: 0 };
  while (at.pos < data.length) {
    const key = readVarint(data, at);
    const wire = key % 8;
    const number = Math.floor(key / 8);
    let value = 0;
    let bytes = NO_BYTES;
    switch (wire) {
      case WIRE_VARINT:
        value = readVarint(data, at);
        break;
      case WIRE_FIXED64:
        if (at.pos + 8 > data.length) throw truncated();
        at.pos += 8;
        break;
      case WIRE_BYTES: {
        const length = readVarint(data, at);
        if (at.pos + length > data.length) throw truncated();
        bytes = data.subarray(at.pos, at.pos + length);
        at.pos += length;
        break;
      }
      case WIRE_FIXED32:
        if (at.pos + 4 > data.length) throw truncated();
        at.pos += 4;
        break;
      default:
        throw new Error(`silero: unsupported protobuf wire type ${wire}`);
    }
    out.push({ number, wire, value, bytes });
  }
  return out;
}

const text = (bytes: Uint8Array) => new TextDecoder().decode(bytes);

/** Dimensions arrive one varint per field, or packed into one length-delimited field. */
function dimensions(field: Field, into: number[]): void {
  if (field.wire === WIRE_VARINT) {
    into.push(field.value);
  } else if (field.wire === WIRE_BYTES) {
    const at = { pos: 0 };
    while (at.pos < field.bytes.length) into.push(readVarint(field.bytes, at));
  }
}

function floats(raw: Uint8Array): Float32Array {
  const out = new Float32Array(raw.length >> 2);
  const view = new DataView(raw.buffer, raw.byteOffset, raw.byteLength);
  for (let i = 0; i < out.length; i++) out[i] = view.getFloat32(4 * i, true);
  return out;
}

/**
 * The weights of the 16 kHz branch, each checked against its expected shape.
 * Throws an Error whose message says what is wrong with the file.
 */
export function parseSileroModel(bytes: Uint8Array): SileroWeights {
  let graph: Uint8Array | null = null;
  for (const field of fields(bytes)) {
    if (field.number === MODEL_GRAPH && field.wire === WIRE_BYTES) graph = field.bytes;
  }
  if (graph === null) throw new Error("silero: no graph in the model");

  let branch: Uint8Array | null = null;
  for (const node of fields(graph)) {
    if (node.number !== GRAPH_NODE || node.wire !== WIRE_BYTES) continue;
    for (const attribute of fields(node.bytes)) {
      if (attribute.number !== NODE_ATTRIBUTE || attribute.wire !== WIRE_BYTES) continue;
      let name = "";
      let subgraph: Uint8Array | null = null;
      for (const part of fields(attribute.bytes)) {
        if (part.number === ATTRIBUTE_NAME && part.wire === WIRE_BYTES) name = text(part.bytes);
        if (part.number === ATTRIBUTE_GRAPH && part.wire === WIRE_BYTES) subgraph = part.bytes;
      }
      // The conditional on the sample rate keeps the 16 kHz network in its
      // "then" branch; when several exist, the last one is taken.
      if (name === "then_branch" && subgraph !== null) branch = subgraph;
    }
  }
  if (branch === null) throw new Error("silero: no 16 kHz branch in the model");

  const found: Record<string, { dims: number[]; data: Float32Array }> = {};
  for (const node of fields(branch)) {
    if (node.number !== GRAPH_NODE || node.wire !== WIRE_BYTES) continue;
    for (const attribute of fields(node.bytes)) {
      if (attribute.number !== NODE_ATTRIBUTE || attribute.wire !== WIRE_BYTES) continue;
      for (const part of fields(attribute.bytes)) {
        if (part.number !== ATTRIBUTE_TENSOR || part.wire !== WIRE_BYTES) continue;
        let name = "";
        let type = 0;
        let raw: Uint8Array | null = null;
        const dims: number[] = [];
        for (const t of fields(part.bytes)) {
          if (t.number === TENSOR_DIMS) dimensions(t, dims);
          else if (t.number === TENSOR_DATA_TYPE && t.wire === WIRE_VARINT) type = t.value;
          else if (t.number === TENSOR_NAME && t.wire === WIRE_BYTES) name = text(t.bytes);
          else if (t.number === TENSOR_RAW_DATA && t.wire === WIRE_BYTES) raw = t.bytes;
        }
        if (type === FLOAT && name !== "" && raw !== null && !(name in found)) {
          found[name] = { dims, data: floats(raw) };
        }
      }
    }
  }

  const weights: SileroWeights = {};
  for (const [name, shape] of Object.entries(SILERO_TENSORS)) {
    const tensor = found[name];
    if (tensor === undefined) throw new Error(`silero: ${name} is not in the model`);
    const size = shape.reduce((a, b) => a * b, 1);
    const same = tensor.dims.length === shape.length && tensor.dims.every((d, i) => d === shape[i]);
    if (!same || tensor.data.length !== size) {
      throw new Error(`silero: ${name} is ${tensor.dims.join("x")}, expected ${shape.join("x")}`);
    }
    weights[name] = tensor.data;
  }
  return weights;
}

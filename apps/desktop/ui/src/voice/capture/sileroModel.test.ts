import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { SILERO_MODEL_FILE } from "./sileroFiles";
import { SILERO_TENSORS, parseSileroModel } from "./sileroModel";

// A tiny protocol-buffer writer for crafting model files.
const varint = (n: number): number[] => {
  const out: number[] = [];
  while (n >= 128) {
    out.push((n % 128) | 128);
    n = Math.floor(n / 128);
  }
  out.push(n);
  return out;
};
const bytesField = (field: number, body: number[]) =>
  varint(field * 8 + 2).concat(varint(body.length), body);
const varintField = (field: number, n: number) => [...varint(field * 8), ...varint(n)];
const str = (s: string) => Array.from(new TextEncoder().encode(s));
const floatBytes = (count: number) => Array.from(new Uint8Array(new Float32Array(count).buffer));

/** A constant tensor node; dims packed unless `unpacked`. */
function tensorNode(name: string, dims: number[], type = 1, unpacked = false): number[] {
  const size = dims.reduce((a, b) => a * b, 1);
  const tensor = (
    unpacked ? dims.flatMap((d) => varintField(1, d)) : bytesField(1, dims.flatMap(varint))
  ).concat(varintField(2, type), bytesField(8, str(name)), bytesField(9, floatBytes(size)));
  const attribute = bytesField(1, str("value")).concat(bytesField(5, tensor));
  return bytesField(1, bytesField(5, attribute));
}

/** A model: graph (7) → If node → attribute "then_branch" → sub-graph (6) of constants. */
function model(nodes: number[][], branchName = "then_branch"): Uint8Array {
  const branch = ([] as number[]).concat(...nodes);
  const attribute = bytesField(1, str(branchName)).concat(bytesField(6, branch));
  const ifNode = bytesField(5, attribute);
  return new Uint8Array(bytesField(7, bytesField(1, ifNode)));
}

const all = (change: Record<string, number[]> = {}) =>
  Object.entries({ ...SILERO_TENSORS, ...change }).map(([name, dims]) => tensorNode(name, dims));

describe("the Silero model reader", () => {
  it("reads every weight of the shipped model", () => {
    const weights = parseSileroModel(readFileSync(SILERO_MODEL_FILE));
    expect(Object.keys(weights).sort()).toEqual(Object.keys(SILERO_TENSORS).sort());
    expect(weights["decoder.rnn.weight_ih"]).toHaveLength(512 * 128);
  });

  it("reads a crafted model with dimensions packed or not, first tensor of a name winning", () => {
    const first = tensorNode("decoder.decoder.2.bias", [1]);
    const second = tensorNode("decoder.decoder.2.bias", [2]);
    const weights = parseSileroModel(
      model([first, second, ...all().slice(0, -1), tensorNode("x", [3], 1, true)]),
    );
    expect(weights["decoder.decoder.2.bias"]).toHaveLength(1);
  });

  const broken = all({ "decoder.rnn.bias_hh": [256] });
  const missing = all().filter((_, i) => i !== 3);
  const wrongType = [
    ...all().slice(0, 1),
    tensorNode("encoder.0.reparam_conv.weight", [128, 129, 3], 7),
    ...all().slice(2),
  ];
  const shipped = readFileSync(SILERO_MODEL_FILE);

  it.each([
    ["an empty file", new Uint8Array(0), "silero: no graph in the model"],
    [
      "a graph without the branch",
      model(all(), "else_branch"),
      "silero: no 16 kHz branch in the model",
    ],
    [
      "a missing tensor",
      model(missing),
      "silero: encoder.1.reparam_conv.weight is not in the model",
    ],
    [
      "a tensor that is not float",
      model(wrongType),
      "silero: encoder.0.reparam_conv.weight is not in the model",
    ],
    [
      "a tensor of the wrong shape",
      model(broken),
      "silero: decoder.rnn.bias_hh is 256, expected 512",
    ],
    ["a group (wire type 3)", new Uint8Array([0x0b]), "silero: unsupported protobuf wire type 3"],
    [
      "wire type 7",
      new Uint8Array([...bytesField(7, [0x0f])]),
      "silero: unsupported protobuf wire type 7",
    ],
    ["a cut-off file", shipped.subarray(0, 100_000), "silero: the model file is truncated"],
  ])("refuses %s", (_, bytes, message) => {
    expect(() => parseSileroModel(bytes)).toThrow(message);
  });

  it.each([
    ["a PNG image", readFileSync(new URL("../../../public/icon-192.png", import.meta.url))],
    ["a web page", new TextEncoder().encode("<!doctype html><title>Not Found</title>")],
  ])("refuses %s with a reason, never a crash", (_, bytes) => {
    expect(() => parseSileroModel(bytes)).toThrow(/^silero: /);
  });
});

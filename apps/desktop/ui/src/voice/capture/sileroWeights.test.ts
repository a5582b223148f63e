import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { SILERO_MODEL_FILE } from "./sileroFiles";
import {
  SILERO_SHA256,
  fetchSileroWeights,
  loadSileroWeights,
  sileroModelAddress,
} from "./sileroWeights";

const model = readFileSync(SILERO_MODEL_FILE);
const tampered = Buffer.from(model);
tampered[tampered.length - 1] ^= 1;
const page = Buffer.from("<!doctype html><title>Brindle</title>");

let server: Server;
let base = "";

beforeAll(async () => {
  // What an origin may answer for the model: the file, a changed file, the
  // board's page (the shell's fallback for a missing file), or 404.
  server = createServer((request, response) => {
    const body = { "/model.onnx": model, "/tampered.onnx": tampered, "/page.onnx": page }[
      request.url ?? ""
    ];
    if (body) response.writeHead(200).end(body);
    else response.writeHead(404).end("not found");
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});

afterAll(() => new Promise<void>((ok) => server.close(() => ok())));

const sha = (bytes: Uint8Array) => createHash("sha256").update(bytes).digest("hex");

describe("the Silero weights", () => {
  it("fix the digest of the model file the build takes", () => {
    expect(sha(model)).toBe(SILERO_SHA256);
    expect(sileroModelAddress()).toMatch(/silero_vad_v5.*\.onnx$/);
  });

  it("load from the origin when the digest matches", async () => {
    const weights = await fetchSileroWeights(`${base}/model.onnx`);
    expect(weights["stft.forward_basis_buffer"]).toHaveLength(258 * 256);
  });

  it.each([
    [
      "a changed file",
      "/tampered.onnx",
      (a: string) => `silero: ${a} answered sha256 ${sha(tampered)}`,
    ],
    ["the board's page", "/page.onnx", (a: string) => `silero: ${a} answered sha256 ${sha(page)}`],
    ["a missing file", "/missing.onnx", (a: string) => `silero: ${a} answered 404`],
  ])("refuse %s", async (_, path, message) => {
    const address = base + path;
    await expect(fetchSileroWeights(address)).rejects.toThrow(message(address));
  });

  it("are loaded once for every caller, and tried again after a failure", async () => {
    // Outside a browser the model's address is on a host nothing answers.
    const first = loadSileroWeights();
    expect(loadSileroWeights()).toBe(first);
    await expect(first).rejects.toThrow();
    const again = loadSileroWeights();
    expect(again).not.toBe(first);
    await expect(again).rejects.toThrow();
  });
});

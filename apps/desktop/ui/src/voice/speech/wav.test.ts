import { describe, expect, it } from "vitest";
import { writeWav } from "./wav";

describe("writeWav", () => {
  it("writes the 44-byte PCM header and the samples", () => {
    const wav = new Uint8Array(writeWav(new Int16Array([1, -2, 32767]), 16000));
    const header = [
      ...[0x52, 0x49, 0x46, 0x46], // "RIFF"
      ...[42, 0, 0, 0], // 44 + 6 - 8
      ...[0x57, 0x41, 0x56, 0x45, 0x66, 0x6d, 0x74, 0x20], // "WAVE" "fmt "
      ...[16, 0, 0, 0, 1, 0, 1, 0], // chunk size, PCM, mono
      ...[0x80, 0x3e, 0, 0], // 16,000 Hz
      ...[0x00, 0x7d, 0, 0], // 32,000 bytes a second
      ...[2, 0, 16, 0], // block align, bits
      ...[0x64, 0x61, 0x74, 0x61, 6, 0, 0, 0], // "data", 6 bytes
    ];
    expect([...wav.slice(0, 44)]).toEqual(header);
    expect([...wav.slice(44)]).toEqual([1, 0, 0xfe, 0xff, 0xff, 0x7f]);
  });

  it("takes raw PCM bytes as they come from the capture", () => {
    const wav = new DataView(writeWav(new Uint8Array([1, 2, 3, 4]), 48000));
    expect(wav.getUint32(24, true)).toBe(48000);
    expect(wav.getUint32(28, true)).toBe(96000);
    expect(wav.getUint32(40, true)).toBe(4);
    expect(wav.byteLength).toBe(48);
  });
});

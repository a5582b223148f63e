// The WAV writer the tones and dictation uploads share: a 44-byte header for
// mono 16-bit PCM, then the samples, little-endian.

export const WAV_HEADER_BYTES = 44;

/** A mono 16-bit PCM WAV of `samples` (an Int16Array, or its raw bytes) at `rate`. */
export function writeWav(samples: Int16Array | Uint8Array, rate: number): ArrayBuffer {
  const data =
    samples instanceof Int16Array
      ? new Uint8Array(samples.buffer, samples.byteOffset, samples.byteLength)
      : samples;
  const buffer = new ArrayBuffer(WAV_HEADER_BYTES + data.byteLength);
  const view = new DataView(buffer);
  const ascii = (offset: number, text: string) => {
    for (let i = 0; i < text.length; i++) view.setUint8(offset + i, text.charCodeAt(i));
  };
  ascii(0, "RIFF");
  view.setUint32(4, buffer.byteLength - 8, true);
  ascii(8, "WAVE");
  ascii(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true); // PCM
  view.setUint16(22, 1, true); // mono
  view.setUint32(24, rate, true);
  view.setUint32(28, rate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  ascii(36, "data");
  view.setUint32(40, data.byteLength, true);
  new Uint8Array(buffer, WAV_HEADER_BYTES).set(data);
  if (samples instanceof Int16Array && new Uint8Array(new Uint16Array([1]).buffer)[0] !== 1) {
    // Typed arrays use the machine's byte order; WAV is little-endian.
    for (let i = 0; i < samples.length; i++) view.setInt16(44 + i * 2, samples[i], true);
  }
  return buffer;
}

/**
 * `element.play()` as a promise: older engines (and test DOMs) return nothing
 * from play(), which would otherwise break the chain that follows it.
 */
export function playAudio(element: HTMLAudioElement): Promise<void> {
  try {
    const started = element.play() as Promise<void> | undefined;
    return started && typeof started.then === "function" ? started : Promise.resolve();
  } catch (error) {
    return Promise.reject(error instanceof Error ? error : new Error(String(error)));
  }
}

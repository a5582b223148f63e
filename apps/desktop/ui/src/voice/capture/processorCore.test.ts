import { describe, expect, it } from "vitest";
import { BLOCK, ProcessorCore, blocksFor, type ProcessorMessage } from "./processorCore";
import { joined, noise, silence, tone, toInt16 } from "./testAudio";

/** Runs samples through a processor block by block and keeps what it posts. */
function run(samples: Float32Array, options: Record<string, unknown> = {}, rate = 16000) {
  const messages: ProcessorMessage[] = [];
  // Messages cross as they would between threads: transferred buffers are
  // detached on the sending side.
  const core = new ProcessorCore(options, rate, (m, transfer) =>
    messages.push(structuredClone(m, { transfer })),
  );
  const feed = (more: Float32Array) => {
    for (let at = 0; at + BLOCK <= more.length; at += BLOCK)
      core.process(more.subarray(at, at + BLOCK));
  };
  feed(samples);
  const kinds = () =>
    messages.filter((m) => m.type !== "audio" && m.type !== "level").map((m) => m.type);
  const audio = () =>
    new Int16Array(
      messages.flatMap((m) => (m.type === "audio" ? Array.from(new Int16Array(m.pcm)) : [])),
    );
  return { core, messages, feed, kinds, audio };
}

const RATE = 16000;
// Stand-ins for a voice and a quiet room, far either side of the 0.02 threshold.
const voice = (seconds: number) => tone(220, 0.2, seconds, RATE);
const room = (seconds: number) => noise(0.002, seconds, RATE);

describe("the capture processor", () => {
  it.each([
    // rate, minimum speech, hangover, pre-roll, dead input, level every
    [16000, 23, 163, 100, 250, 6],
    [48000, 68, 488, 300, 750, 19],
  ])("counts durations in blocks at %i Hz", (rate, minSpeech, hangover, preroll, dead, level) => {
    const { core } = run(new Float32Array(0), {}, rate);
    expect([
      core.minSpeechBlocks,
      core.hangoverBlocks,
      core.prerollBlocks,
      core.deadBlocks,
      core.levelEvery,
    ]).toEqual([minSpeech, hangover, preroll, dead, level]);
    expect(blocksFor(0.1, rate)).toBe(1);
  });

  it("reports the engine it built, and builds none for dictation", () => {
    expect(run(new Float32Array(0)).messages).toEqual([{ type: "detector", engine: "energy" }]);
    expect(run(new Float32Array(0), { continuous: true }).messages).toEqual([]);
  });

  it("never starts a turn on a 10 ms click", () => {
    const click = joined(room(1), tone(1000, 0.9, 0.01, RATE), room(1));
    expect(run(click).kinds()).toEqual(["detector"]);
    // 22 loud blocks are still one short of a turn; 23 make one.
    // (The room's 0.512 s is exactly 64 blocks, so the voice starts on a block.)
    expect(run(joined(room(0.512), voice((22 * BLOCK) / RATE), room(2))).kinds()).toEqual([
      "detector",
    ]);
    expect(run(joined(room(0.512), voice((23 * BLOCK) / RATE), room(2))).kinds()).toEqual([
      "detector",
      "speech-start",
      "speech-end",
    ]);
  });

  it("sends the 800 ms before the start of a turn ahead of the live audio", () => {
    const input = joined(room(1.536), voice(1.024), room(2));
    const { audio, messages } = run(input);
    // The turn starts on the 23rd loud block; the pre-roll holds the 100
    // blocks ending there, so the audio sent begins 77 blocks before the voice.
    const firstVoiceBlock = (1.536 * RATE) / BLOCK;
    const sentFrom = (firstVoiceBlock + 23 - 100) * BLOCK;
    const sent = audio();
    const endAt = messages.findIndex((m) => m.type === "speech-end");
    expect(endAt).toBeGreaterThan(0);
    expect(sent).toEqual(toInt16(input.subarray(sentFrom, sentFrom + sent.length)));
    // Everything from the pre-roll through the hangover, and no more.
    expect(sent.length).toBe((100 + (1.024 * RATE) / BLOCK - 23 + 163) * BLOCK);
  });

  it("keeps a turn through a pause shorter than the hangover", () => {
    const input = joined(
      room(1),
      voice(0.5),
      room(1.2),
      voice(0.5),
      room(1.25),
      voice(0.4),
      room(2),
    );
    expect(run(input).kinds()).toEqual(["detector", "speech-start", "speech-end"]);
    // A pause of 1.3 s does end it.
    const split = joined(room(1), voice(0.5), room(1.35), voice(0.5), room(2));
    expect(run(split).kinds()).toEqual([
      "detector",
      "speech-start",
      "speech-end",
      "speech-start",
      "speech-end",
    ]);
  });

  it("reports a dead input once per run of 2 s of exact zeros", () => {
    const { messages, feed } = run(silence(1.99, RATE));
    const dead = () => messages.filter((m) => m.type === "dead-input");
    expect(dead()).toEqual([]);
    feed(silence(0.02, RATE));
    expect(dead()).toEqual([{ type: "dead-input", blocks: 250 }]);
    feed(silence(5, RATE));
    expect(dead()).toHaveLength(1);
    // Sound resets the count; a new run of zeros is reported again.
    feed(room(0.1));
    feed(silence(2.1, RATE));
    expect(dead()).toHaveLength(2);
    // Quiet but not silent is alive.
    const quiet = run(noise(0.00005, 4, RATE));
    expect(quiet.messages.some((m) => m.type === "dead-input")).toBe(false);
  });

  it("raises the energy threshold while the device talks", () => {
    const talk = joined(room(0.5), tone(220, 0.05, 1, RATE), room(2));
    const ducked = run(new Float32Array(0));
    ducked.core.handle({ type: "ducked", value: true });
    ducked.feed(talk);
    expect(ducked.kinds()).toEqual(["detector"]);
    ducked.core.handle({ type: "ducked", value: false });
    ducked.feed(talk);
    expect(ducked.kinds()).toEqual(["detector", "speech-start", "speech-end"]);
  });

  it("flushes a partial chunk, then says so", () => {
    const { core, messages } = run(room(0.1), { continuous: true });
    // 12 blocks: one full chunk of 1,024 samples, and 512 waiting.
    expect(messages.filter((m) => m.type === "audio").map((m) => m.pcm.byteLength)).toEqual([2048]);
    core.handle({ type: "flush" });
    expect(messages.slice(-2).map((m) => m.type)).toEqual(["audio", "flushed"]);
    expect((messages.at(-2) as { pcm: ArrayBuffer }).pcm.byteLength).toBe(1024);
    core.handle({ type: "flush" });
    expect(messages.at(-1)).toEqual({ type: "flushed" });
    expect(messages.at(-2)?.type).toBe("flushed");
  });

  it("sends everything in dictation, with no turns", () => {
    const input = joined(room(0.5), voice(1), room(0.5));
    const { kinds, audio } = run(input, { continuous: true });
    expect(kinds()).toEqual([]);
    expect(audio()).toEqual(toInt16(input.subarray(0, Math.floor(input.length / 1024) * 1024)));
  });

  it("posts a level about 20 times a second", () => {
    const levels = run(room(3)).messages.filter((m) => m.type === "level");
    expect(levels.length).toBeGreaterThanOrEqual(60);
    expect(levels.length).toBeLessThanOrEqual(63);
  });

  it("tames NaN and out-of-range samples without throwing", () => {
    const bad = new Float32Array(BLOCK * 8);
    bad.fill(NaN, 0, 300);
    bad.fill(Infinity, 300, 500);
    bad.fill(-7, 500, 700);
    bad.fill(1.5, 700);
    const { core, audio, messages } = run(bad, { continuous: true });
    core.handle({ type: "flush" });
    const sent = audio();
    expect([sent[0], sent[299], sent[300], sent[600], sent[800]]).toEqual([
      0, 0, 32767, -32768, 32767,
    ]);
    expect(messages.filter((m) => m.type === "level").every((m) => Number.isFinite(m.rms))).toBe(
      true,
    );
    // Short or oversized blocks and junk messages are taken in stride.
    expect(() => {
      core.process(new Float32Array(0));
      core.process(new Float32Array(300));
      core.handle(null);
      core.handle({ type: "nonsense" });
    }).not.toThrow();
  });

  it("builds debug records only when asked", () => {
    const input = joined(room(1.2), voice(1), room(2));
    const quiet = run(input);
    expect(quiet.messages.some((m) => m.type === "debug")).toBe(false);
    const asked = run(input, { debug: true });
    const debug = asked.messages.filter((m) => m.type === "debug").map((m) => m.message);
    expect(debug).toEqual(expect.arrayContaining(["over threshold", "speech-start", "heartbeat"]));
  });
});

/**
 * Microphone capture with on-device turn detection, for the voice screen.
 *
 *   const capture = await openCapture(callbacks, options);
 *
 * `openCapture` asks for the microphone and starts streaming. It rejects with
 * the browser's own error when the microphone is refused (a DOMException
 * named "NotAllowedError" for a denied permission), after logging
 * "microphone refused".
 *
 * Callbacks:
 * - `onChunk(pcm)` — an ArrayBuffer of 16-bit little-endian mono PCM at
 *   `capture.sampleRate`, 1,024 samples (shorter at the end of a turn or on
 *   flush). In voice mode only the audio of a turn is sent, starting with up
 *   to 800 ms from before the turn began; in continuous mode, everything.
 * - `onSpeechStart()` — a turn began (180 ms of speech).
 * - `onEndOfTurn()` — the turn ended (1.3 s without speech).
 * - `onLevel(rms)` — the input's level, about 20 times a second.
 * - `onInputDead()` — the microphone stopped delivering audio, and one
 *   attempt to reopen it already failed or it died again; the capture is of
 *   no further use and should be stopped.
 *
 * Options: `continuous` (dictation: no detector, no turn callbacks),
 * `detector` ("energy", "webrtc" or "silero"; "energy" when not given),
 * `vadMode` (the WebRTC mode's name), `sileroThreshold` (the setting's text),
 * `debug` (send the processor's debug records to the client log).
 * `readCaptureOptions()` reads them from the backend's settings
 * (`captureOptionsFromSettings` maps a settings object already loaded).
 * `sileroModelHost()` names the host the Silero model comes from (the
 * settings screen's note); `loadSileroWeights()` loads it ahead of time.
 *
 * The handle: `sampleRate`; `setMuted(muted)` (the track stops delivering,
 * and audio, turn and dead-input messages are dropped); `setDucked(ducked)`
 * (the device is talking: detectors get stricter); `flush()` (resolves when
 * the processor has posted what it holds, or after 160 ms); `stop()`.
 */

import { errorText } from "../../api/client";
import { log } from "../../api/log";
import type { ProcessorMessage, ProcessorOptions } from "./processorCore";
import type { SileroWeights } from "./sileroModel";
import type { CaptureOptions } from "./settings";
import { loadSileroWeights } from "./sileroWeights";
import workletSource from "./worklet.ts?worklet-source";

export { captureOptionsFromSettings, readCaptureOptions, type CaptureOptions } from "./settings";
export { loadSileroWeights, sileroModelHost } from "./sileroWeights";

export interface CaptureCallbacks {
  onChunk(pcm: ArrayBuffer): void;
  onSpeechStart(): void;
  onEndOfTurn(): void;
  onLevel(rms: number): void;
  onInputDead(): void;
}

export interface CaptureHandle {
  readonly sampleRate: number;
  setMuted(muted: boolean): void;
  setDucked(ducked: boolean): void;
  flush(): Promise<void>;
  stop(): void;
}

const SOURCE = "capture";
const PROCESSOR = "brindle-vad";
const RATE = 16000;
/** How long `flush` waits for the processor before giving up. */
const FLUSH_LIMIT_MS = 160;

function microphone(): Promise<MediaStream> {
  return navigator.mediaDevices.getUserMedia({
    audio: {
      echoCancellation: true,
      noiseSuppression: true,
      autoGainControl: true,
      channelCount: 1,
    },
  });
}

function audioContext(): AudioContext {
  try {
    return new AudioContext({ sampleRate: RATE, latencyHint: "interactive" });
  } catch {
    // Some browsers will not resample the microphone; take their own rate.
    return new AudioContext({ latencyHint: "interactive" });
  }
}

async function addProcessor(context: AudioContext): Promise<void> {
  const url = URL.createObjectURL(new Blob([workletSource], { type: "text/javascript" }));
  try {
    await context.audioWorklet.addModule(url);
  } finally {
    URL.revokeObjectURL(url);
  }
}

/** A running audio context with the processor added; one that fails on the way is closed. */
async function processorContext(): Promise<AudioContext> {
  const context = audioContext();
  try {
    if (context.state === "suspended") await context.resume();
    await addProcessor(context);
    return context;
  } catch (error) {
    void context.close().catch(() => undefined);
    throw error;
  }
}

const stopTracks = (stream: MediaStream) => {
  for (const track of stream.getTracks()) track.stop();
};

export async function openCapture(
  callbacks: CaptureCallbacks,
  options: CaptureOptions = {},
): Promise<CaptureHandle> {
  const continuous = options.continuous === true;
  const asked = continuous ? "none" : (options.detector ?? "energy");
  log.info(SOURCE, "starting", { detector: asked, continuous });

  // The model loads while the browser asks for the microphone.
  let weightsError = "";
  const weights: Promise<SileroWeights | null> =
    asked === "silero"
      ? loadSileroWeights().catch((error: unknown) => {
          weightsError = errorText(error);
          return null;
        })
      : Promise.resolve(null);

  let stream: MediaStream;
  try {
    stream = await microphone();
  } catch (error) {
    log.error(SOURCE, "microphone refused", { error: errorText(error) });
    throw error;
  }

  // From here on the microphone is live: a set-up that fails turns it off
  // again and closes the audio context, so nothing is left recording.
  let context: AudioContext;
  try {
    context = await processorContext();
  } catch (error) {
    stopTracks(stream);
    log.error(SOURCE, "could not set up the audio graph", { error: errorText(error) });
    throw error;
  }
  log.info(SOURCE, "audio graph up", { rate: context.sampleRate });

  const processorOptions: Partial<ProcessorOptions> = {
    continuous,
    detector: asked === "none" ? "energy" : asked,
    vadMode: options.vadMode,
    sileroThreshold: options.sileroThreshold,
    sileroWeights: await weights,
    debug: options.debug === true,
  };

  let muted = false;
  let ducked = false;
  let stopped = false;
  let recovering = false;
  let recovered = false;
  let dead = false;
  let graph: { source: MediaStreamAudioSourceNode; node: AudioWorkletNode; gain: GainNode } | null =
    null;
  const flushes: (() => void)[] = [];

  const settleFlushes = () => {
    for (const done of flushes.splice(0)) done();
  };

  const onMessage = (message: ProcessorMessage) => {
    switch (message.type) {
      case "audio":
        if (!muted) callbacks.onChunk(message.pcm);
        break;
      case "speech-start":
        if (!muted) callbacks.onSpeechStart();
        break;
      case "speech-end":
        if (!muted) callbacks.onEndOfTurn();
        break;
      case "level":
        callbacks.onLevel(message.rms);
        break;
      case "debug":
        log.debug(message.source, message.message, message.data);
        break;
      case "detector": {
        const engine = message.engine;
        log.info(SOURCE, "detector running", { asked, engine });
        if (message.error)
          log.warn(SOURCE, "refused to start", { engine: asked, error: message.error });
        if (engine !== asked) {
          const error = message.error ?? weightsError;
          const why =
            asked === "silero" && error
              ? `its model did not load (${error})`
              : `unsupported at ${context.sampleRate} Hz`;
          log.error(SOURCE, `asked for the ${asked} turn detector, running ${engine} — ${why}`);
        }
        break;
      }
      case "dead-input":
        if (!muted) inputDied("no audio from the microphone");
        break;
      case "flushed":
        settleFlushes();
        break;
    }
  };

  const teardown = () => {
    if (graph === null) return;
    const { source, node, gain } = graph;
    graph = null;
    node.port.onmessage = null;
    source.disconnect();
    node.disconnect();
    gain.disconnect();
    for (const track of stream.getTracks()) {
      track.onmute = null;
      track.onended = null;
    }
    stopTracks(stream);
  };

  const build = () => {
    const source = context.createMediaStreamSource(stream);
    const node = new AudioWorkletNode(context, PROCESSOR, {
      numberOfInputs: 1,
      numberOfOutputs: 1,
      outputChannelCount: [1],
      processorOptions,
    });
    // A silent gain keeps the graph pulled by the output without a sound.
    const gain = context.createGain();
    gain.gain.value = 0;
    source.connect(node).connect(gain).connect(context.destination);
    node.port.onmessage = (event: MessageEvent<ProcessorMessage>) => onMessage(event.data);
    node.onprocessorerror = () => log.error(SOURCE, "processor failed");
    graph = { source, node, gain };
    if (ducked) node.port.postMessage({ type: "ducked", value: true });
    const track = stream.getAudioTracks()[0];
    if (track) {
      track.enabled = !muted;
      track.onmute = () => inputDied("track muted");
      track.onended = () => inputDied("track ended");
    }
    if (!track || track.readyState === "ended")
      queueMicrotask(() => inputDied("track already ended"));
  };

  const inputDied = (reason: string) => {
    if (stopped || recovering || dead) return;
    if (recovered) {
      dead = true;
      log.error(SOURCE, "input died", { reason });
      teardown();
      callbacks.onInputDead();
      return;
    }
    recovering = true;
    log.warn(SOURCE, "input died", { reason, recovering: true });
    teardown();
    microphone().then(
      (next) => {
        recovering = false;
        recovered = true;
        if (stopped) {
          stopTracks(next);
          return;
        }
        stream = next;
        try {
          build();
        } catch (error) {
          stopTracks(next);
          dead = true;
          log.error(SOURCE, "could not reopen the microphone", { error: errorText(error) });
          callbacks.onInputDead();
          return;
        }
        log.info(SOURCE, "microphone reopened");
      },
      (error: unknown) => {
        recovering = false;
        dead = true;
        log.error(SOURCE, "could not reopen the microphone", { error: errorText(error) });
        if (!stopped) callbacks.onInputDead();
      },
    );
  };

  try {
    build();
  } catch (error) {
    stopTracks(stream);
    void context.close().catch(() => undefined);
    log.error(SOURCE, "could not set up the audio graph", { error: errorText(error) });
    throw error;
  }

  return {
    sampleRate: context.sampleRate,
    setMuted(value) {
      muted = value;
      for (const track of stream.getAudioTracks()) track.enabled = !value;
    },
    setDucked(value) {
      ducked = value;
      graph?.node.port.postMessage({ type: "ducked", value });
    },
    flush() {
      if (stopped || graph === null) return Promise.resolve();
      const node = graph.node;
      return new Promise<void>((resolve) => {
        const timer = setTimeout(() => {
          const at = flushes.indexOf(done);
          if (at >= 0) {
            flushes.splice(at, 1);
            log.warn(SOURCE, "flush timed out", { ms: FLUSH_LIMIT_MS });
            resolve();
          }
        }, FLUSH_LIMIT_MS);
        const done = () => {
          clearTimeout(timer);
          resolve();
        };
        flushes.push(done);
        node.port.postMessage({ type: "flush" });
      });
    },
    stop() {
      if (stopped) return;
      stopped = true;
      teardown();
      stopTracks(stream);
      settleFlushes();
      void context.close().catch(() => undefined);
      log.info(SOURCE, "stopped");
    },
  };
}

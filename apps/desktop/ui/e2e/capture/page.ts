// A page for the browser test of the microphone capture: it opens a capture
// with the options the test gives and records everything it reports, with the
// number of samples sent before each turn message.

import { setLogSink, type LogRecord } from "../../src/api/log";
import {
  openCapture,
  type CaptureHandle,
  type CaptureOptions,
} from "../../src/voice/capture/capture";

interface Recorded {
  events: { type: string; sample: number; levels: number }[];
  chunks: number[][];
  logs: LogRecord[];
  levels: number;
  rate: number;
}

const recorded: Recorded = { events: [], chunks: [], logs: [], levels: 0, rate: 0 };
let handle: CaptureHandle | null = null;
let sent = 0;

setLogSink((record) => recorded.logs.push(record));

// Every stream the capture opens is kept, so that the test can silence a
// microphone the way a dead one sounds (a disabled track delivers exact
// zeros); with `refuseReopen` set, asking a second time is refused.
const streams: MediaStream[] = [];
const open = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
let refuseReopen = false;
navigator.mediaDevices.getUserMedia = async (constraints) => {
  if (refuseReopen && streams.length > 0) {
    throw new DOMException("the test refused the microphone", "NotAllowedError");
  }
  const stream = await open(constraints);
  streams.push(stream);
  return stream;
};

// Every audio context the capture makes is kept too, so that a test can
// check a failed set-up closed it; `breakSetup` makes one step of it fail.
const contexts: AudioContext[] = [];
const RealAudioContext = window.AudioContext;
window.AudioContext = class extends RealAudioContext {
  constructor(options?: AudioContextOptions) {
    super(options);
    contexts.push(this);
  }
};

const page = window as unknown as {
  startCapture(options: CaptureOptions): Promise<number>;
  stopCapture(): void;
  silenceMicrophone(): number;
  refuseReopen(): void;
  breakSetup(step: "source" | "processor"): void;
  leftovers(): { streams: number; liveTracks: number; contexts: number; openContexts: number };
  recorded: Recorded;
};
page.recorded = recorded;

page.startCapture = async (options) => {
  handle = await openCapture(
    {
      onChunk(pcm) {
        const samples = Array.from(new Int16Array(pcm));
        recorded.chunks.push(samples);
        sent += samples.length;
      },
      onSpeechStart: () =>
        recorded.events.push({ type: "speech-start", sample: sent, levels: recorded.levels }),
      onEndOfTurn: () =>
        recorded.events.push({ type: "speech-end", sample: sent, levels: recorded.levels }),
      onLevel: () => void recorded.levels++,
      onInputDead: () =>
        recorded.events.push({ type: "input-dead", sample: sent, levels: recorded.levels }),
    },
    options,
  );
  recorded.rate = handle.sampleRate;
  return handle.sampleRate;
};

page.stopCapture = () => handle?.stop();
page.refuseReopen = () => void (refuseReopen = true);
/** Silences the newest microphone; returns how many have been opened. */
page.silenceMicrophone = () => {
  for (const track of streams.at(-1)?.getAudioTracks() ?? []) track.enabled = false;
  return streams.length;
};

page.breakSetup = (step) => {
  if (step === "source") {
    AudioContext.prototype.createMediaStreamSource = () => {
      throw new DOMException("the test broke the microphone source", "InvalidStateError");
    };
  } else {
    AudioWorklet.prototype.addModule = () =>
      Promise.reject(new DOMException("the test broke the processor", "AbortError"));
  }
};
/** What a capture left behind: microphones still on and audio contexts not closed. */
page.leftovers = () => ({
  streams: streams.length,
  liveTracks: streams.flatMap((s) => s.getTracks()).filter((t) => t.readyState !== "ended").length,
  contexts: contexts.length,
  openContexts: contexts.filter((c) => c.state !== "closed").length,
});

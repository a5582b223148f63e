// The play/pause key while the voice screen holds the microphone. The shell
// turns the hardware key into a "brindle:media-toggle" event; in a browser the
// media session's play and pause actions do the same. A looping, nearly
// silent sound keeps the media session active so those actions arrive.

export const MEDIA_TOGGLE_EVENT = "brindle:media-toggle";

/** Presses closer together than this count as one (key bounce, double events). */
export const PRESS_DEBOUNCE_MS = 400;

/** Accepts a press unless the previous accepted one was less than 400 ms earlier. */
export function pressFilter(now: () => number = () => performance.now()): () => boolean {
  let last = -Infinity;
  return () => {
    const t = now();
    if (t - last < PRESS_DEBOUNCE_MS) return false;
    last = t;
    return true;
  };
}

const KEEP_ALIVE_RATE = 8_000;

/**
 * One second of 16-bit mono PCM at 8,000 samples per second, alternating +3
 * and -3: inaudible, but not digital silence, which some browsers treat as
 * "not playing" and then drop the media session.
 */
export function keepAliveWav(): ArrayBuffer {
  const samples = KEEP_ALIVE_RATE;
  const buffer = new ArrayBuffer(44 + samples * 2);
  const view = new DataView(buffer);
  const text = (offset: number, s: string) => {
    for (let i = 0; i < s.length; i++) view.setUint8(offset + i, s.charCodeAt(i));
  };
  text(0, "RIFF");
  view.setUint32(4, 36 + samples * 2, true);
  text(8, "WAVE");
  text(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true); // PCM
  view.setUint16(22, 1, true); // mono
  view.setUint32(24, KEEP_ALIVE_RATE, true);
  view.setUint32(28, KEEP_ALIVE_RATE * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, "data");
  view.setUint32(40, samples * 2, true);
  for (let i = 0; i < samples; i++) view.setInt16(44 + i * 2, i % 2 === 0 ? 3 : -3, true);
  return buffer;
}

/**
 * Starts listening for play/pause presses while capture runs; each accepted
 * press calls `onToggle`. Returns the release, which undoes everything.
 */
export function claimMediaKeys(onToggle: () => void): () => void {
  const accept = pressFilter();
  const press = () => {
    if (accept()) onToggle();
  };
  window.addEventListener(MEDIA_TOGGLE_EVENT, press);

  const session = typeof navigator !== "undefined" ? navigator.mediaSession : undefined;
  let audio: HTMLAudioElement | null = null;
  let audioUrl: string | null = null;
  if (session) {
    try {
      session.metadata = new MediaMetadata({
        title: "Brindle voice",
        artist: "press play/pause to mute the mic",
      });
      session.setActionHandler("play", press);
      session.setActionHandler("pause", press);
      session.playbackState = "playing";
    } catch {
      // A partial media session still leaves the shell's event working.
    }
    try {
      audioUrl = URL.createObjectURL(new Blob([keepAliveWav()], { type: "audio/wav" }));
      audio = new Audio(audioUrl);
      audio.loop = true;
      void audio.play().catch(() => undefined);
    } catch {
      audio = null;
    }
  }

  let released = false;
  return () => {
    if (released) return;
    released = true;
    window.removeEventListener(MEDIA_TOGGLE_EVENT, press);
    if (session) {
      try {
        session.setActionHandler("play", null);
        session.setActionHandler("pause", null);
        session.metadata = null;
        session.playbackState = "none";
      } catch {
        // Nothing more to release.
      }
    }
    if (audio) {
      audio.pause();
      audio.src = "";
    }
    if (audioUrl) URL.revokeObjectURL(audioUrl);
  };
}

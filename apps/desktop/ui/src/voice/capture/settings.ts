// The capture options that the backend's voice and logging settings ask for
// (read from the settings API when a voice session starts).

import { getSettings } from "../../api/client";

export interface CaptureOptions {
  /** Dictation: every sample is sent; no detector and no turn callbacks. */
  continuous?: boolean;
  /** "energy" (the default), "webrtc" or "silero". */
  detector?: string;
  /** The WebRTC mode's name: "quality", "low-bitrate", "aggressive" or "very-aggressive". */
  vadMode?: string;
  /** The Silero threshold setting as stored ("0.3" … "0.9"). */
  sileroThreshold?: string;
  /** Whether the processor's debug records are wanted in the client log. */
  debug?: boolean;
}

export function captureOptionsFromSettings(settings: Record<string, unknown>): CaptureOptions {
  const text = (value: unknown) => (typeof value === "string" ? value : undefined);
  return {
    detector: text(settings.vad_engine) ?? "energy",
    vadMode: text(settings.vad_mode),
    sileroThreshold: text(settings.silero_threshold),
    debug: settings.log_level === "debug",
  };
}

/** Reads the settings from the backend and maps them to capture options. */
export async function readCaptureOptions(): Promise<CaptureOptions> {
  return captureOptionsFromSettings(await getSettings());
}

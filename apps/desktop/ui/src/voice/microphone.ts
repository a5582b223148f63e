// The voice session's open microphone: the capture, when it opened, and the
// play/pause key that mutes it while it is held.

import { claimMediaKeys } from "../shell/mediaKeys";
import type { CaptureHandle } from "./capture";

export class Microphone {
  private capture: CaptureHandle | null = null;
  private releaseKeys: (() => void) | null = null;
  /** When the current capture opened (the turn timing's reference), or null. */
  openedAt: number | null = null;

  get sampleRate(): number | null {
    return this.capture?.sampleRate ?? null;
  }

  /** Holds a capture that just opened; the play/pause key then calls `onKey`. */
  hold(capture: CaptureHandle, muted: boolean, ducked: boolean, onKey: () => void): void {
    this.release();
    this.capture = capture;
    this.openedAt = performance.now();
    this.releaseKeys = claimMediaKeys(onKey);
    capture.setMuted(muted);
    capture.setDucked(ducked);
  }

  get isOpen(): boolean {
    return this.capture !== null;
  }

  setMuted(muted: boolean): void {
    this.capture?.setMuted(muted);
  }

  setDucked(ducked: boolean): void {
    this.capture?.setDucked(ducked);
  }

  /** Stops the capture and gives the play/pause key back; safe to call twice. */
  release(): void {
    this.capture?.stop();
    this.capture = null;
    this.openedAt = null;
    this.releaseKeys?.();
    this.releaseKeys = null;
  }
}

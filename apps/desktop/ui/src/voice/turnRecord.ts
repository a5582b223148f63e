// One turn's timing: marks taken the first time each moment happens, logged
// as "turn complete" when the turn ends.

import { log } from "../api/log";

export type Mark =
  | "firstAudio"
  | "endOfTurn"
  | "transcript"
  | "reply"
  | "ttsRequest"
  | "ttsBytes"
  | "ttsPlay"
  | "ttsEnd";

function randomTurnId(): string {
  const bytes = new Uint8Array(4);
  crypto.getRandomValues(bytes);
  return `v-${[...bytes].map((b) => b.toString(16).padStart(2, "0")).join("")}`;
}

export class TurnRecord {
  readonly id = randomTurnId();
  readonly start = performance.now();
  readonly marks: Partial<Record<Mark, number>> = {};
  reconnects = 0;
  dropped = 0;

  mark(name: Mark): void {
    if (!(name in this.marks)) this.marks[name] = Math.round(performance.now() - this.start);
  }

  /** Logs the turn; `micOpenedAt` is when the microphone opened, if it was open. */
  complete(reason: string, micOpenedAt: number | null): void {
    const data: Record<string, unknown> = {
      turn: this.id,
      reason,
      durationMs: Math.round(performance.now() - this.start),
    };
    if (micOpenedAt !== null && micOpenedAt <= this.start) {
      data.sinceMicOpenMs = Math.round(this.start - micOpenedAt);
    }
    for (const [mark, at] of Object.entries(this.marks)) data[`${mark}Ms`] = at;
    if (this.reconnects) data.reconnects = this.reconnects;
    if (this.dropped) data.droppedBytes = this.dropped;
    log.info("voice", "turn complete", data);
  }
}

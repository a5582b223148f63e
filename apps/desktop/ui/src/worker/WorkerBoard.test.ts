import { describe, expect, it } from "vitest";
import { columnStyle } from "./WorkerBoard";

describe("columns during a drag", () => {
  it.each<[Parameters<typeof columnStyle>, Record<string, unknown>]>([
    [[null, "ready", false], { border: "1px solid rgba(255, 255, 255, 0.14)" }],
    [["ready", "ready", false], { border: "1px solid rgba(255, 255, 255, 0.14)" }], // its own column
    [["in_review", "done", false], { border: "1px dashed #555" }],
    [
      ["in_review", "ready", true],
      { border: "1px dashed #1677ff", background: "rgba(255, 255, 255, 0.06)" },
    ],
    [["in_review", "blocked", false], { opacity: 0.35 }], // refuses the drop
    [["in_review", "in_progress", true], { opacity: 0.35 }],
  ])("%j", (args, expected) => {
    const style = columnStyle(...args);
    expect(style).toMatchObject(expected);
    if (!("opacity" in expected)) expect(style.opacity).toBeUndefined();
  });
});

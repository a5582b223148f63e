import { describe, expect, it } from "vitest";
import { noMatchText, prdProgress } from "./model";

const kids = (done: number, other: number) => [
  ...Array.from({ length: done }, (_, i) => ({ id: i, status: "done" })),
  ...Array.from({ length: other }, (_, i) => ({ id: 100 + i, status: "in_progress" })),
];

describe("PRD progress", () => {
  it.each([
    [3, 1, { done: 3, total: 4, percent: 75, color: "#86b6ef" }],
    [4, 0, { done: 4, total: 4, percent: 100, color: "#0ca30c" }],
    [1, 2, { done: 1, total: 3, percent: 33, color: "#3987e5" }],
    [1, 1, { done: 1, total: 2, percent: 50, color: "#86b6ef" }],
    [0, 0, { done: 0, total: 0, percent: 0, color: "#3987e5" }],
  ])("%i done and %i open", (done, other, expected) => {
    expect(prdProgress(kids(done, other))).toEqual(expected);
  });
});

describe("PRD empty states", () => {
  it.each([
    ["all", "all", "No PRDs."],
    ["paused", "all", "No paused PRDs."],
    ["in_review", "/home/me/code/api/", "No in review PRDs in api."],
    ["all", "/home/me/code/web", "No PRDs in web."],
  ])("%s in %s", (status, repo, text) => {
    expect(noMatchText(status, repo)).toBe(text);
  });
});

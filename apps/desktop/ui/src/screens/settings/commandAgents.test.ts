import { describe, expect, it } from "vitest";
import { commandPreview, fromForm, toForm, type Definition } from "./commandAgents";

describe("a command agent in the editor", () => {
  it("keeps what the board does not edit, and puts the stored defaults first", () => {
    const stored: Definition = {
      name: "aider",
      label: "Aider",
      command: ["aider", "--model", "{model}"],
      models: ["gpt-4o", "o3"],
      default_model: "o3",
      efforts: [],
      timeout_s: 90,
      env_hint: "kept as it is",
    };
    const form = toForm(stored);
    expect(form.models).toEqual(["o3", "gpt-4o"]);
    expect(form.minutes).toBe(1.5);
    expect(fromForm({ ...form, label: "aider" }, stored)).toEqual({
      name: "aider",
      command: ["aider", "--model", "{model}"],
      models: ["o3", "gpt-4o"],
      default_model: "o3",
      efforts: [],
      input: "argument",
      timeout_s: 90,
      env_hint: "kept as it is",
    });
  });

  it.each<[string, string[], string, string]>([
    [
      "the instructions where they stand",
      ["aider", "--message={instructions}"],
      "argument",
      "aider --message=‹instructions›",
    ],
    [
      "the instructions last",
      ["run", "-m", "{model}"],
      "argument",
      "run -m ‹model› ‹instructions›",
    ],
    ["the instructions on standard input", ["claude", "-p"], "stdin", "claude -p < ‹instructions›"],
    [
      "spaced arguments quoted",
      ["my tool", "#{ticket_id} {title}"],
      "argument",
      "'my tool' '#‹ticket_id› ‹title›' ‹instructions›",
    ],
  ])("previews %s", (_, command, input, text) => {
    expect(commandPreview(command, input)).toBe(text);
  });
});

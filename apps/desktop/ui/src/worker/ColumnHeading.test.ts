import { expect, it } from "vitest";
import { countText } from "./ColumnHeading";

it.each<[number, number | undefined, string]>([
  [20, 57, "20 of 57"],
  [20, undefined, "20"],
  [20, 20, "20"],
  [0, undefined, "0"],
])("%i shown of %s reads %j", (shown, total, text) => {
  expect(countText(shown, total)).toBe(text);
});

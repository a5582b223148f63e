import { expect, it } from "vitest";
import { lastPage } from "./paging";

it.each([
  // total, page size, last page with rows
  [250, 200, 2],
  [200, 200, 1], // the rows of page 2 went: back to page 1
  [201, 200, 2],
  [0, 50, 1], // nothing at all is still page 1
  [21, 20, 2],
  [20, 20, 1],
  [Number.NaN, 20, 1], // an answer without a total
])("%i items at %i a page end on page %i", (total, size, last) => {
  expect(lastPage(total, size)).toBe(last);
});

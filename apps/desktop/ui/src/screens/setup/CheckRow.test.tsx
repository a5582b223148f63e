// @vitest-environment jsdom
// A check's detail as the backend writes it: what to type is in backticks,
// and is drawn as code rather than with the marks.
import { cleanup, render } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import { CheckRow } from "./CheckRow";

afterEach(cleanup);

it("draws the commands of a detail as code, without their backticks", () => {
  const { container } = render(
    <CheckRow
      check={{
        id: "gh",
        title: "GitHub CLI",
        detail: "gh is not signed in: no token — run `gh auth login`.",
        state: "fail",
        kind: "should",
        approximate: false,
        children: [],
        install: "",
        link: "",
      }}
    />,
  );
  expect(container.textContent).not.toContain("`");
  expect([...container.querySelectorAll("code")].map((c) => c.textContent)).toEqual([
    "gh auth login",
  ]);
});

// @vitest-environment jsdom
// The diagram library cannot lay out text in jsdom (it measures rendered
// glyphs), so these tests stand a fake in for it; the browser suite and the
// diagram benchmark draw real diagrams in Chromium.
import { cleanup, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { DIAGRAM_FAILED } from "./Diagram";
import { createLoader, MERMAID_CONFIG, type DiagramLibrary } from "./loader";
import { Markdown } from "./Markdown";

const fake = vi.hoisted(() => ({ initialize: vi.fn(), render: vi.fn() }));
vi.mock("mermaid", () => ({ default: fake }));

afterEach(() => {
  cleanup();
  fake.render.mockReset();
});

const DIAGRAM = "```mermaid\ngraph TD\n  A --> B\n```\n";

describe("Markdown view", () => {
  it("draws a mermaid block as a diagram at its natural width", async () => {
    fake.render.mockResolvedValue({
      svg: '<svg id="x" width="100%" style="max-width: 312.5px;"><g></g></svg>',
    });
    const { container } = render(<Markdown text={`Before\n\n${DIAGRAM}`} />);
    await waitFor(() => expect(container.querySelector("[data-diagram=drawn] svg")).toBeTruthy(), {
      timeout: 10_000,
    });
    const svg = container.querySelector("svg") as SVGSVGElement;
    expect(svg.getAttribute("width")).toBe("312.5");
    expect(svg.style.maxWidth).toBe("none");
    expect(fake.render).toHaveBeenCalledWith(
      expect.stringMatching(/^brindle-diagram-\d+$/),
      "graph TD\n  A --> B",
    );
    expect(fake.initialize).toHaveBeenCalledWith(MERMAID_CONFIG);
  });

  it("keeps the source of a diagram that cannot be drawn under the explanation", async () => {
    fake.render.mockRejectedValue(new Error("Parse error on line 1"));
    const { container } = render(<Markdown text={"```mermaid\ngraph ??? -->\n```"} />);
    await screen.findByText(DIAGRAM_FAILED, undefined, { timeout: 10_000 });
    expect(container.querySelector("pre code")?.textContent).toBe("graph ??? -->");
    expect(container.querySelector("svg")).toBeNull();
  });

  it.each([
    ["a script tag", "<script>window.pwned = 1</script>", "script"],
    ["an image with a handler", 'Hi <img src="x" onerror="window.pwned = 1"> there', "img"],
    ["a block of markup", '<div onclick="x()">\n\n**bold**\n\n</div>', "div[onclick]"],
  ])("shows %s as text, never as markup", (_, text, selector) => {
    const { container } = render(<Markdown text={text} />);
    expect(container.querySelector(selector)).toBeNull();
    expect(container.textContent).toContain(text.split("\n")[0]);
  });

  it.each([
    ["[click](javascript:alert(1))", null],
    ["[data](data:text/html,<b>x</b>)", null],
    ["[web](https://example.com/a?b=c)", "https://example.com/a?b=c"],
    ["<https://example.com>", "https://example.com"],
  ])("links %s to %s in a new window", (text, href) => {
    const { container } = render(<Markdown text={text} />);
    const link = container.querySelector("a");
    if (href === null) {
      expect(link?.getAttribute("href") ?? "").not.toMatch(/javascript|data:/);
    } else {
      expect(link?.getAttribute("href")).toBe(href);
      expect(link?.getAttribute("target")).toBe("_blank");
      expect(link?.getAttribute("rel")).toContain("noopener");
    }
  });

  it("wraps tables in a scrolling box and honours single breaks only when asked", () => {
    const { container } = render(
      <>
        <Markdown text={"| a | b |\n|---|---|\n| 1 | 2 |"} />
        <Markdown text={"one\ntwo"} variant="compact" breaks />
        <Markdown text={"one\ntwo"} />
      </>,
    );
    expect(container.querySelector(".b-md-table > table")).toBeTruthy();
    const [, compact, plain] = container.querySelectorAll(".b-md");
    expect(compact.querySelectorAll("br")).toHaveLength(1);
    expect(plain.querySelectorAll("br")).toHaveLength(0);
  });
});

describe("diagram library loader", () => {
  it("loads once, and tries again on the next diagram after a failed load", async () => {
    const library: DiagramLibrary = { initialize: vi.fn(), render: vi.fn() };
    const importer = vi
      .fn<() => Promise<DiagramLibrary>>()
      .mockRejectedValueOnce(new Error("chunk failed to load"))
      .mockResolvedValue(library);
    const load = createLoader(importer);
    await expect(load()).rejects.toThrow("chunk failed");
    expect(await load()).toBe(library);
    expect(await load()).toBe(library);
    expect(importer).toHaveBeenCalledTimes(2);
    expect(library.initialize).toHaveBeenCalledTimes(1);
  });
});

import { describe, expect, it } from "vitest";
import { markdownToSpeech } from "./markdown";

describe("markdownToSpeech", () => {
  const cases: [string, string, string][] = [
    [
      "a heading and its list become three sentences",
      "# Plan\n- add tests\n- ship",
      "Plan.\nadd tests.\nship.",
    ],
    [
      "inline code then a link: the code and the link's words",
      "Run `make test` then see [the guide](https://x.dev/g).",
      "Run make test then see the guide.",
    ],
    [
      "numbered items and task boxes lose their markers",
      "1. first\n2) second!\n- [x] done\n- [ ] open",
      "first.\nsecond!\ndone.\nopen.",
    ],
    [
      "a table is read row by row, separators dropped",
      "| id | title |\n|---|:---:|\n| 3 | Retry uploads |",
      "id, title.\n3, Retry uploads.",
    ],
    ["quotes and rules", "> quoted line\n\n---\n\nafter", "quoted line\n\nafter"],
    [
      "emphasis markers go, words stay",
      "***very*** **bold** *it* ~~old~~ _under_ snake_case_name",
      "very bold it old under snake_case_name",
    ],
    ["emphasis does not cross lines", "a *b\nc* d", "a *b\nc* d"],
    [
      "escaped punctuation survives as itself",
      "2 \\* 3 \\_ok\\_ \\# not a heading",
      "2 * 3 _ok_ # not a heading",
    ],
    ["fences go, code lines stay", "```sh\nmake run\n```", "make run"],
    [
      "images, reference links and autolinks",
      "![a chart](c.png) see [docs][1] <https://x.dev>\n[1]: https://x.dev/docs",
      "a chart see docs",
    ],
    ["headings keep their own ending", "## Done?\n### Ready:", "Done?\nReady:"],
    ["blank runs shrink and spaces collapse", "a\r\n\r\n\r\n\r\nb   \t c", "a\n\nb c"],
    ["nothing left to say", "```\n```\n---", ""],
  ];
  it.each(cases)("%s", (_what, input, spoken) => {
    expect(markdownToSpeech(input)).toBe(spoken);
  });
});

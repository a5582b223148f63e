// Markdown turned into text a speech engine can read: the markup goes, the
// words stay, and headings, list items and table rows end as sentences so the
// voice pauses where the eye would.

const PUNCTUATION = /\\([!"#$%&'()*+,\-./:;<=>?@[\\\]^_`{|}~])/g;
const HOLD_START = "\uE000";
const HOLD_END = "\uE001";
const HELD = /\uE000(\d+)\uE001/g;
const ENDS_A_SENTENCE = /[.!?,;:]$/;

function sentence(text: string): string {
  const trimmed = text.trim();
  if (trimmed === "" || ENDS_A_SENTENCE.test(trimmed)) return trimmed;
  return `${trimmed}.`;
}

function speakLine(line: string): string | null {
  const unquoted = line.replace(/^\s*(?:>\s?)+/, "");
  if (/^\s*([-*_])(?:\s*\1){2,}\s*$/.test(unquoted)) return null;
  if (/^\s*\|?\s*:?-+:?\s*(?:\|\s*:?-+:?\s*)+\|?\s*$/.test(unquoted)) return null;
  if (/^\s*\|?\s*:?-+:?\s*\|\s*$/.test(unquoted)) return null;
  const heading = /^\s{0,3}#{1,6}\s+(.*?)(?:\s+#+)?\s*$/.exec(unquoted);
  if (heading) return sentence(heading[1]);
  if (/^\s*\|.*\|\s*$/.test(unquoted)) {
    const cells = unquoted
      .trim()
      .replace(/^\||\|$/g, "")
      .split("|")
      .map((cell) => cell.trim())
      .filter((cell) => cell !== "");
    return sentence(cells.join(", "));
  }
  const item = /^\s*(?:[-*+]|\d+[.)])\s+(?:\[[ xX]\]\s+)?(.*)$/.exec(unquoted);
  if (item) return sentence(item[1]);
  return unquoted.trim();
}

/** Plain speakable text from a Markdown reply; "" when nothing is left to say. */
export function markdownToSpeech(markdown: string): string {
  // 1. Line endings, and escaped punctuation held aside so no later step sees it.
  let text = markdown.replace(/\r\n?/g, "\n");
  text = text.replace(
    PUNCTUATION,
    (_, ch: string) => `${HOLD_START}${ch.charCodeAt(0)}${HOLD_END}`,
  );
  // 2. Fences, reference definitions, inline code markers and stray backquotes.
  text = text.replace(/^[ \t]*(?:```|~~~)[^\n]*(?:\n|$)/gm, "");
  text = text.replace(/^[ \t]{0,3}\[[^\]\n]+\]:[ \t]*\S[^\n]*(?:\n|$)/gm, "");
  text = text.replace(/(`+)([^`\n]+?)\1/g, "$2");
  text = text.replace(/`/g, "");
  // 3. Images, links and reference links keep their words; autolinks go.
  text = text.replace(/!\[([^\]\n]*)\]\([^)\n]*\)/g, "$1");
  text = text.replace(/\[([^\]\n]+)\]\([^)\n]*\)/g, "$1");
  text = text.replace(/\[([^\]\n]+)\]\[[^\]\n]*\]/g, "$1");
  text = text.replace(/<[A-Za-z][A-Za-z0-9+.-]*:[^>\s]*>/g, "");
  // 4. Line by line: quotes, rules, headings, tables and lists.
  text = text
    .split("\n")
    .map(speakLine)
    .filter((line): line is string => line !== null)
    .join("\n");
  // 5. Emphasis markers, never across a line break.
  text = text.replace(/\*\*\*([^*\n]+?)\*\*\*/g, "$1");
  text = text.replace(/\*\*([^*\n]+?)\*\*/g, "$1");
  text = text.replace(/\*([^*\n]+?)\*/g, "$1");
  text = text.replace(/(^|\W)___([^_\n]+?)___(?=\W|$)/g, "$1$2");
  text = text.replace(/(^|\W)__([^_\n]+?)__(?=\W|$)/g, "$1$2");
  text = text.replace(/(^|\W)_([^_\n]+?)_(?=\W|$)/g, "$1$2");
  text = text.replace(/~~([^~\n]+?)~~/g, "$1");
  // 6. Escapes back, spacing tidied.
  text = text.replace(HELD, (_, code: string) => String.fromCharCode(Number(code)));
  text = text.replace(/[ \t]+/g, " ");
  text = text.replace(/ *\n */g, "\n");
  text = text.replace(/\n{3,}/g, "\n\n");
  return text.trim();
}

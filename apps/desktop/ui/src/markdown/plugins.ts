// Two small remark plugins. They rewrite the syntax tree that the Markdown
// parser produced; neither parses Markdown itself.

import type { Break, Paragraph, Parent, Root, RootContent, Text } from "mdast";

type Node = RootContent | Root;

function hasChildren(node: Node): node is Node & Parent {
  return "children" in node && Array.isArray(node.children);
}

/**
 * Every single line break inside a paragraph becomes a hard break, the way
 * comments typed in a chat box are meant. Code keeps its own line breaks.
 */
export function remarkBreaks() {
  const visit = (node: Node): void => {
    if (!hasChildren(node)) return;
    const out: RootContent[] = [];
    let changed = false;
    for (const child of node.children as RootContent[]) {
      if (child.type === "text" && child.value.includes("\n")) {
        changed = true;
        child.value.split("\n").forEach((part, i) => {
          if (i > 0) out.push({ type: "break" } satisfies Break);
          if (part !== "") out.push({ type: "text", value: part } satisfies Text);
        });
        continue;
      }
      visit(child);
      out.push(child);
    }
    if (changed) (node as Parent).children = out;
  };
  return (tree: Root) => visit(tree);
}

/**
 * Raw HTML is kept as the text it is: shown, escaped, never run or drawn.
 * Dropping it instead would make words disappear from a ticket without a trace.
 */
export function remarkHtmlAsText() {
  const visit = (node: Node): void => {
    if (!hasChildren(node)) return;
    const parent = node as Parent;
    parent.children = (parent.children as RootContent[]).map((child) => {
      if (child.type !== "html") {
        visit(child);
        return child;
      }
      const text: Text = { type: "text", value: child.value };
      // At block level the text needs a paragraph to live in.
      const block =
        parent.type === "root" || parent.type === "blockquote" || parent.type === "listItem";
      return block ? ({ type: "paragraph", children: [text] } satisfies Paragraph) : text;
    }) as Parent["children"];
  };
  return (tree: Root) => visit(tree);
}

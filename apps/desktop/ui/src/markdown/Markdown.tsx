// The Markdown view of ticket instructions, comments and PRD documents:
// CommonMark with the GitHub extensions, links opened in a new window, tables
// in a sideways-scrolling box, and "mermaid" code blocks drawn as diagrams.
// Raw HTML in the text is shown as the text it is, never as markup, and link
// addresses other than web, mail and relative ones (javascript:, data:, …) are
// dropped by the Markdown library's own address check.

import { isValidElement, memo, type ReactElement, type ReactNode } from "react";
import ReactMarkdown, { defaultUrlTransform, type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { remarkBreaks, remarkHtmlAsText } from "./plugins";
import { Diagram } from "./Diagram";
import "./markdown.css";

export type MarkdownVariant = "plain" | "compact" | "document";

interface Props {
  text: string;
  variant?: MarkdownVariant;
  /** Render every single line break as a break (comments). */
  breaks?: boolean;
}

function codeChild(
  children: ReactNode,
): ReactElement<{ className?: string; children?: ReactNode }> | null {
  const list = Array.isArray(children) ? children.filter((c) => c !== "\n") : [children];
  if (list.length !== 1 || !isValidElement(list[0])) return null;
  return list[0] as ReactElement<{ className?: string; children?: ReactNode }>;
}

function textOf(node: ReactNode): string {
  if (typeof node === "string") return node;
  if (Array.isArray(node)) return node.map(textOf).join("");
  return "";
}

const components: Components = {
  a({ href, children, node: _node, ...rest }) {
    if (!href) return <span>{children}</span>;
    return (
      <a {...rest} href={href} target="_blank" rel="noopener noreferrer">
        {children}
      </a>
    );
  },
  table({ node: _node, ...rest }) {
    return (
      <div className="b-md-table">
        <table {...rest} />
      </div>
    );
  },
  pre({ children, node: _node, ...rest }) {
    const code = codeChild(children);
    if (code && /\blanguage-mermaid\b/.test(code.props.className ?? "")) {
      return <Diagram source={textOf(code.props.children).replace(/\n$/, "")} />;
    }
    return <pre {...rest}>{children}</pre>;
  },
};

const PLUGINS_PLAIN = [remarkGfm, remarkHtmlAsText];
const PLUGINS_BREAKS = [remarkGfm, remarkHtmlAsText, remarkBreaks];

export const Markdown = memo(function Markdown({ text, variant = "plain", breaks = false }: Props) {
  return (
    <div className={`b-md b-md-${variant}`}>
      <ReactMarkdown
        remarkPlugins={breaks ? PLUGINS_BREAKS : PLUGINS_PLAIN}
        components={components}
        urlTransform={defaultUrlTransform}
      >
        {text}
      </ReactMarkdown>
    </div>
  );
});

// Syntax highlighting for the diff: refractor's core, with each language's
// grammar loaded the first time a file of that language is shown (each is a
// chunk of its own), and a file of a language not listed here shown plain.

import type { Refractor, Syntax } from "refractor/core";

type Loader = () => Promise<{ default: Syntax }>;

// Written out so that the bundler can see every import and split each one off.
const GRAMMARS: Record<string, Loader> = {
  bash: () => import("refractor/bash"),
  c: () => import("refractor/c"),
  cpp: () => import("refractor/cpp"),
  csharp: () => import("refractor/csharp"),
  css: () => import("refractor/css"),
  diff: () => import("refractor/diff"),
  docker: () => import("refractor/docker"),
  go: () => import("refractor/go"),
  graphql: () => import("refractor/graphql"),
  ini: () => import("refractor/ini"),
  java: () => import("refractor/java"),
  javascript: () => import("refractor/javascript"),
  json: () => import("refractor/json"),
  jsx: () => import("refractor/jsx"),
  kotlin: () => import("refractor/kotlin"),
  less: () => import("refractor/less"),
  lua: () => import("refractor/lua"),
  makefile: () => import("refractor/makefile"),
  markdown: () => import("refractor/markdown"),
  markup: () => import("refractor/markup"),
  php: () => import("refractor/php"),
  protobuf: () => import("refractor/protobuf"),
  python: () => import("refractor/python"),
  ruby: () => import("refractor/ruby"),
  rust: () => import("refractor/rust"),
  scss: () => import("refractor/scss"),
  sql: () => import("refractor/sql"),
  swift: () => import("refractor/swift"),
  toml: () => import("refractor/toml"),
  tsx: () => import("refractor/tsx"),
  typescript: () => import("refractor/typescript"),
  yaml: () => import("refractor/yaml"),
};

// Each grammar and the file name endings it is used for.
const ENDINGS: Record<string, string> = {
  bash: "sh bash zsh",
  c: "c h",
  cpp: "cc cpp cxx hh hpp hxx",
  csharp: "cs",
  css: "css",
  diff: "diff patch",
  go: "go",
  graphql: "graphql gql",
  ini: "ini cfg conf",
  java: "java",
  javascript: "js mjs cjs",
  json: "json",
  jsx: "jsx",
  kotlin: "kt kts",
  less: "less",
  lua: "lua",
  markdown: "md markdown",
  markup: "html htm xml svg",
  php: "php",
  protobuf: "proto",
  python: "py pyi",
  ruby: "rb",
  rust: "rs",
  scss: "scss",
  sql: "sql",
  swift: "swift",
  toml: "toml",
  tsx: "tsx",
  typescript: "ts mts cts",
  yaml: "yml yaml",
};
const EXTENSIONS: Record<string, string> = Object.fromEntries(
  Object.entries(ENDINGS).flatMap(([grammar, endings]) =>
    endings.split(" ").map((ending) => [ending, grammar]),
  ),
);

const NAMES: Record<string, string> = {
  dockerfile: "docker",
  makefile: "makefile",
  gnumakefile: "makefile",
};

/** The grammar a file's name calls for, or null to show it plain. */
export function languageOf(path: string): string | null {
  const name = path.slice(path.lastIndexOf("/") + 1).toLowerCase();
  if (Object.hasOwn(NAMES, name)) return NAMES[name];
  const dot = name.lastIndexOf(".");
  if (dot <= 0) return null;
  const ext = name.slice(dot + 1);
  return Object.hasOwn(EXTENSIONS, ext) ? EXTENSIONS[ext] : null;
}

let core: Promise<Refractor> | null = null;
const loading = new Map<string, Promise<boolean>>();

function refractorCore(): Promise<Refractor> {
  core ??= import("refractor/core").then((m) => m.refractor);
  return core;
}

/**
 * Refractor with the file's grammar registered, or null when there is none
 * (or it failed to load: the file is still shown, plain).
 */
export async function highlighterFor(
  path: string,
): Promise<{ refractor: Refractor; language: string } | null> {
  const language = languageOf(path);
  if (language === null) return null;
  const refractor = await refractorCore();
  let ready = loading.get(language);
  if (ready === undefined) {
    ready = GRAMMARS[language]()
      .then((m) => {
        refractor.register(m.default);
        return true;
      })
      .catch(() => {
        loading.delete(language); // a failed chunk is tried again next time
        return false;
      });
    loading.set(language, ready);
  }
  return (await ready) ? { refractor, language } : null;
}

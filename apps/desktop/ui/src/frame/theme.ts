import { theme, type ThemeConfig } from "antd";

export const ACCENT = "#3ee6ff";
export const PAGE_BACKGROUND = "#141414";
export const HEADER_HEIGHT = 46;
export const CONTENT_PADDING = 16;
/**
 * Where messages ("saved", "ticket #4 created") appear: below the header's
 * word mark and below a drawer's title (56 px), which they would cover at
 * Ant Design's default of 8 px.
 */
export const MESSAGE_TOP = 64;

/**
 * The class that carries the theme's CSS variables on every Ant Design
 * element. Named here rather than generated, so that markup drawn without
 * the component (the backlog's row checkboxes) can carry it too.
 */
export const CSS_VAR_KEY = "css-var-board";

/**
 * The board's theme. Its components' styles are a static sheet drawn at
 * build time (styleSheet.ts), so Ant Design runs without generating them
 * (zero runtime), and without hashed class names, there being one version of
 * it on the page.
 */
export const boardTheme: ThemeConfig = {
  algorithm: theme.darkAlgorithm,
  token: { colorBgLayout: PAGE_BACKGROUND },
  cssVar: { key: CSS_VAR_KEY },
  hashed: false,
  zeroRuntime: true,
};

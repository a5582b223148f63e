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

export const boardTheme: ThemeConfig = {
  algorithm: theme.darkAlgorithm,
  token: { colorBgLayout: PAGE_BACKGROUND },
};

import { theme, type ThemeConfig } from "antd";

export const ACCENT = "#3ee6ff";
export const PAGE_BACKGROUND = "#141414";
export const HEADER_HEIGHT = 46;
export const CONTENT_PADDING = 16;

export const boardTheme: ThemeConfig = {
  algorithm: theme.darkAlgorithm,
  token: { colorBgLayout: PAGE_BACKGROUND },
};

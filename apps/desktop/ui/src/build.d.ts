/** The commit the board was built from (abbreviated), or "dev"; set by Vite. */
declare const __BUILD_COMMIT__: string;

/** Ant Design's style sheet for the board's theme, drawn at build time (antdStylesPlugin.ts). */
declare module "virtual:antd-styles.css";

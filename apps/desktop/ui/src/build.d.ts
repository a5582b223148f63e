/** The commit the board was built from (abbreviated), or "dev"; set by Vite. */
declare const __BUILD_COMMIT__: string;

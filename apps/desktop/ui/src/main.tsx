// The page's first script, small on purpose: it sends the start-up's requests
// and only then loads the rest of the board, so that the answers arrive while
// that code is compiled rather than after it.

import { installLogStream } from "./api/logStream";
import { askEarly, earlyAnswered } from "./frame/early";
// Ant Design's styles for the board's theme, drawn at build time, then the board's own.
import "virtual:antd-styles.css";
import "./styles.css";

// How long the first render may wait for answers still on their way; one
// that is slower is drawn as it comes in, behind a frame drawn without it.
const FIRST_RENDER_WAIT_MS = 150;

// The log sink goes in first, so that records written while the frame starts
// already reach the backend.
installLogStream();
askEarly();
const answered = earlyAnswered(FIRST_RENDER_WAIT_MS);

import("./boot").then(
  async ({ boot }) => {
    await answered;
    boot();
  },
  (error: unknown) => console.error("the board's code did not load", error),
);

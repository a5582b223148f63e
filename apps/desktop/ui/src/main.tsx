import { App as AntApp, ConfigProvider } from "antd";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { installLogStream } from "./api/logStream";
import { askEarly } from "./frame/early";
import { Frame } from "./frame/Frame";
import { boardTheme, MESSAGE_TOP } from "./frame/theme";
// Ant Design's styles for the board's theme, drawn at build time, then the board's own.
import "virtual:antd-styles.css";
import "./styles.css";

// The log sink goes in first, so that records written while the frame starts
// already reach the backend.
installLogStream();
// The first requests go out before the first render, which they need not wait for.
askEarly();

createRoot(document.getElementById("root") as HTMLElement).render(
  <StrictMode>
    <ConfigProvider theme={boardTheme}>
      <AntApp message={{ top: MESSAGE_TOP }}>
        <Frame />
      </AntApp>
    </ConfigProvider>
  </StrictMode>,
);

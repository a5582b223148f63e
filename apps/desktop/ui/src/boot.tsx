// The board's first render, loaded by the page's small first script (main.tsx)
// once the start-up's requests are out.

import { App as AntApp, ConfigProvider } from "antd";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { Frame } from "./frame/Frame";
import { boardTheme, MESSAGE_TOP } from "./frame/theme";

export function boot(): void {
  createRoot(document.getElementById("root") as HTMLElement).render(
    <StrictMode>
      <ConfigProvider theme={boardTheme}>
        <AntApp message={{ top: MESSAGE_TOP }}>
          <Frame />
        </AntApp>
      </ConfigProvider>
    </StrictMode>,
  );
}

// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { App } from "antd";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setLogSink, type LogRecord } from "../api/log";
import { UPDATE_EVENT, UpdateBanner } from "./UpdateBanner";

const INSTALLED = (v: string) => `Brindle ${v} is installed and starts when you restart.`;

afterEach(() => {
  cleanup();
  delete window.__BRINDLE_SHELL__;
  delete window.__BRINDLE_UPDATE__;
  setLogSink(null);
  vi.restoreAllMocks();
});

const show = () =>
  render(
    <App>
      <UpdateBanner />
    </App>,
  );
const announce = (detail?: unknown) =>
  act(() => {
    window.dispatchEvent(new CustomEvent(UPDATE_EVENT, { detail }));
  });

describe("update notice", () => {
  it("does nothing outside the shell, whatever the global and events say", () => {
    window.__BRINDLE_UPDATE__ = "1.2.0";
    show();
    announce("1.3.0");
    expect(screen.queryByText(/is installed/)).toBeNull();
  });

  it("shows the version from the global at load", () => {
    window.__BRINDLE_SHELL__ = { invoke: vi.fn() };
    window.__BRINDLE_UPDATE__ = "1.2.0";
    show();
    expect(screen.getByText(INSTALLED("1.2.0"))).toBeTruthy();
  });

  it.each<[string, unknown, unknown, string | null]>([
    ["the event's version", "1.3.0", undefined, "1.3.0"],
    ["the global when the event's detail is empty", "", "1.2.5", "1.2.5"],
    ["the global when the detail is not a string", 7, "1.2.6", "1.2.6"],
    ["nothing with neither", "", "", null],
  ])("an event shows %s", (_, detail, global, version) => {
    window.__BRINDLE_SHELL__ = { invoke: vi.fn() };
    show();
    window.__BRINDLE_UPDATE__ = global;
    announce(detail);
    if (version === null) expect(screen.queryByText(/is installed/)).toBeNull();
    else expect(screen.getByText(INSTALLED(version))).toBeTruthy();
  });

  it("asks the shell to relaunch on Restart", async () => {
    const invoke = vi.fn().mockResolvedValue(undefined);
    window.__BRINDLE_SHELL__ = { invoke };
    window.__BRINDLE_UPDATE__ = "2.0.0";
    show();
    fireEvent.click(screen.getByRole("button", { name: "Restart" }));
    await waitFor(() => expect(invoke).toHaveBeenCalledWith("process.relaunch"));
  });

  it("logs a refused relaunch and says how to restart by hand", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const records: LogRecord[] = [];
    setLogSink((r) => records.push(r));
    window.__BRINDLE_SHELL__ = { invoke: vi.fn().mockRejectedValue(new Error("not permitted")) };
    window.__BRINDLE_UPDATE__ = "2.0.0";
    show();
    fireEvent.click(screen.getByRole("button", { name: "Restart" }));
    await screen.findByText(
      "Brindle 2.0.0 is installed, but it could not restart itself — quit Brindle and open it again.",
    );
    expect(records).toContainEqual(
      expect.objectContaining({
        level: "error",
        source: "update",
        message: "could not restart Brindle",
        data: { error: "not permitted" },
      }),
    );
  });
});

// @vitest-environment jsdom
import { act, cleanup, render, screen } from "@testing-library/react";
import { Suspense } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { lazyScreen, preloadWhenIdle } from "./lazyScreen";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function Hello({ name }: { name: string }) {
  return <p>hello {name}</p>;
}

const drawn = (Screen: (props: { name: string }) => React.JSX.Element) =>
  render(
    <Suspense fallback={<p>loading</p>}>
      <Screen name="board" />
    </Suspense>,
  );

describe("lazyScreen", () => {
  it("shows the fallback until the code is in, then the screen", async () => {
    let arrive: (c: typeof Hello) => void = () => {};
    const Screen = lazyScreen(() => new Promise<typeof Hello>((r) => (arrive = r)));
    drawn(Screen);
    expect(screen.getByText("loading")).toBeTruthy();
    await act(async () => arrive(Hello));
    expect(screen.getByText("hello board")).toBeTruthy();
  });

  it("draws a preloaded screen in its first render, without the fallback", async () => {
    const load = vi.fn(async () => Hello);
    const Screen = lazyScreen(load);
    await Screen.preload();
    drawn(Screen);
    expect(screen.getByText("hello board")).toBeTruthy();
    expect(screen.queryByText("loading")).toBeNull();
    await Screen.preload();
    expect(load).toHaveBeenCalledTimes(1);
  });

  it("asks for the code again after a failed fetch", async () => {
    const load = vi
      .fn<() => Promise<typeof Hello>>()
      .mockRejectedValueOnce(new Error("offline"))
      .mockResolvedValueOnce(Hello);
    const Screen = lazyScreen(load);
    await expect(Screen.preload()).rejects.toThrow("offline");
    await Screen.preload();
    expect(load).toHaveBeenCalledTimes(2);
    drawn(Screen);
    expect(screen.getByText("hello board")).toBeTruthy();
  });
});

describe("preloadWhenIdle", () => {
  it("preloads one screen per idle moment, in order, until cancelled", async () => {
    vi.useFakeTimers();
    const order: string[] = [];
    const screen = (name: string) => ({
      preload: async () => {
        order.push(name);
      },
    });
    const cancel = preloadWhenIdle([screen("drawer"), screen("dialog"), screen("backlog")]);
    expect(order).toEqual([]);
    await vi.advanceTimersToNextTimerAsync();
    expect(order).toEqual(["drawer"]);
    await vi.advanceTimersToNextTimerAsync();
    expect(order).toEqual(["drawer", "dialog"]);
    cancel();
    await vi.runAllTimersAsync();
    expect(order).toEqual(["drawer", "dialog"]);
  });

  it("goes on past a screen whose code could not be fetched", async () => {
    vi.useFakeTimers();
    const after = vi.fn(async () => undefined);
    preloadWhenIdle([{ preload: () => Promise.reject(new Error("offline")) }, { preload: after }]);
    await vi.runAllTimersAsync();
    expect(after).toHaveBeenCalledTimes(1);
  });
});

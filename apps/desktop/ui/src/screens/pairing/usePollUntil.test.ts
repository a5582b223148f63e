// @vitest-environment jsdom
import { renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { usePollUntil } from "./usePollUntil";

afterEach(() => {
  vi.useRealTimers();
});

describe("the refresh while a code is shown", () => {
  it("polls every 3 s and stops by itself when the code expires", () => {
    vi.useFakeTimers();
    const poll = vi.fn();
    const until = Date.now() + 10_000;
    renderHook(() => usePollUntil(poll, until, 3_000));
    vi.advanceTimersByTime(9_999);
    expect(poll).toHaveBeenCalledTimes(3);
    vi.advanceTimersByTime(60_000);
    expect(poll).toHaveBeenCalledTimes(3);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("does not poll for a code that has already expired", () => {
    vi.useFakeTimers();
    const poll = vi.fn();
    renderHook(() => usePollUntil(poll, Date.now() - 1, 3_000));
    vi.advanceTimersByTime(10_000);
    expect(poll).not.toHaveBeenCalled();
  });
});

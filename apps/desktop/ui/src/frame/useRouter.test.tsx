// @vitest-environment jsdom
import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { useRouter } from "./useRouter";

afterEach(cleanup);

describe("useRouter", () => {
  it("keeps its operations across route changes, each acting on the route shown", () => {
    window.history.replaceState(null, "", "/worker");
    const { result } = renderHook(() => useRouter());
    const first = result.current;

    act(() => first.goTab("backlog"));
    expect(result.current.route.tab).toBe("backlog");
    expect(result.current.openTicket).toBe(first.openTicket);
    expect(result.current.closeTicket).toBe(first.closeTicket);

    // Opened from the backlog, the ticket stays on the backlog.
    act(() => first.openTicket(7));
    expect(window.location.pathname).toBe("/backlog/ticket/7");
    expect(result.current.route).toMatchObject({ tab: "backlog", openId: 7 });

    act(() => first.goTab("prds"));
    act(() => first.openPrd(3));
    act(() => first.goPrdTab("ticket"));
    act(() => first.openPrdTicket(9));
    expect(window.location.pathname).toBe("/prds/3/ticket/9");
    expect(result.current.goPrdTab).toBe(first.goPrdTab);
  });
});

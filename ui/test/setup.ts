import { afterEach } from "vitest";
import { cleanup } from "@testing-library/react";

// jsdom lays nothing out, so it has no ResizeObserver; the chart page only needs one to exist.
if (typeof window !== "undefined" && !("ResizeObserver" in window)) {
  class NoResizeObserver {
    observe() {}
    unobserve() {}
    disconnect() {}
  }
  Object.defineProperty(window, "ResizeObserver", { value: NoResizeObserver, configurable: true });
}

afterEach(() => {
  if (typeof window === "undefined") return;
  cleanup();
  window.localStorage.clear();
});

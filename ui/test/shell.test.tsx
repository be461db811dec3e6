import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, screen } from "@testing-library/react";
import { fake, deferred } from "./fakeNative";
import { flush, renderWithProviders } from "./render";
import { AppErrorBoundary } from "../src/shell/AppErrorBoundary";
import { AppVersionLine } from "../src/shell/AppVersionLine";
import { AppRoot } from "../src/shell/AppRoot";
import { removeBootSplash, startInterface } from "../src/boot";
import { LOCALE_STORAGE_KEY } from "../src/i18n/i18n";

vi.mock("../src/native", async () => (await import("./fakeNative")).nativeMock);
vi.mock("../src/chart/echarts", async () => (await import("./fakeECharts")).echartsMock);

beforeEach(() => {
  fake.reset();
  fake.on("get_live_chart_series", () => []).on("list_sample_devices", () => []);
});

function Boom(): never {
  throw new Error("bad date <b>x</b>");
}

describe("error boundary", () => {
  it.each([
    [null, "UI render error", "Reload"],
    ["zh", "界面渲染出错", "重新载入"],
  ])("shows the error panel in the stored language (%s)", (stored, title, reload) => {
    if (stored) localStorage.setItem(LOCALE_STORAGE_KEY, stored);
    const spy = vi.spyOn(console, "error").mockImplementation(() => {});
    const reloadPage = vi.fn();
    render(
      <AppErrorBoundary reload={reloadPage}>
        <Boom />
      </AppErrorBoundary>,
    );
    const panel = screen.getByRole("alert");
    expect(panel.querySelector("h1")?.textContent).toBe(title);
    expect(panel.querySelector("pre")?.textContent).toBe("bad date <b>x</b>");
    expect(spy.mock.calls.some((c) => c[0] === "[AppErrorBoundary]")).toBe(true);
    act(() => screen.getByRole("button", { name: reload }).click());
    expect(reloadPage).toHaveBeenCalledTimes(1);
    spy.mockRestore();
  });
});

describe("version line", () => {
  it.each([
    ["0.1.3", "Version 0.1.3"],
    ["  0.1.3 ", "Version 0.1.3"],
    ["   ", null],
  ])("answer %j shows %j", async (answer, text) => {
    fake.version = answer;
    const { container } = renderWithProviders(<AppVersionLine />);
    await flush();
    expect(container.textContent || null).toBe(text);
  });

  it("shows nothing outside the window or on a failure", async () => {
    fake.inside = false;
    const a = renderWithProviders(<AppVersionLine />);
    await flush();
    expect(a.container.textContent).toBe("");
    a.unmount();
    fake.inside = true;
    fake.version = () => Promise.reject("no");
    const b = renderWithProviders(<AppVersionLine />);
    await flush();
    expect(b.container.textContent).toBe("");
  });

  it("drops an answer that arrives after the line went away", async () => {
    const late = deferred<string>();
    fake.version = () => late.promise;
    const spy = vi.spyOn(console, "error");
    const v = renderWithProviders(<AppVersionLine />);
    v.unmount();
    await act(async () => late.resolve("0.1.3"));
    expect(spy).not.toHaveBeenCalled();
  });
});

describe("language switch", () => {
  it("marks the current language and switches the texts", async () => {
    fake.on("get_device_table_rows", () => []).on("list_hidden_device_ids", () => []);
    renderWithProviders(<AppRoot />);
    await flush();
    const zh = screen.getByRole("button", { name: "简体中文" });
    const en = screen.getByRole("button", { name: "English" });
    expect([zh.textContent, en.textContent]).toEqual(["中", "En"]);
    expect(en.getAttribute("aria-pressed")).toBe("true");
    act(() => zh.click());
    expect(zh.getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByRole("tab", { name: "设备列表" })).toBeTruthy();
  });
});

describe("tabs", () => {
  it("switches panels, keeps hidden ones mounted and creates the chart panel on demand", async () => {
    fake.on("get_device_table_rows", () => []).on("list_hidden_device_ids", () => []);
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      renderWithProviders(<AppRoot />);
      await flush();
      const devicesTab = screen.getByRole("tab", { name: "Devices" });
      expect(devicesTab.getAttribute("aria-selected")).toBe("true");
      expect(document.querySelector("#main-panel-chart [role='figure']")).toBeNull();
      await act(async () => screen.getByRole("tab", { name: "Chart" }).click());
      await flush();
      expect(document.querySelector("#main-panel-chart [role='figure']")).not.toBeNull();
      expect(screen.getByRole("tab", { name: "Chart" }).getAttribute("aria-selected")).toBe("true");
      const devicesPanel = document.getElementById("main-panel-devices")!;
      expect(devicesPanel.getAttribute("aria-hidden")).toBe("true");
      expect(devicesPanel.querySelector("table")).not.toBeNull();
      expect(document.getElementById("main-panel-chart")!.getAttribute("aria-labelledby")).toBe("main-tab-chart");
    } finally {
      vi.useRealTimers();
    }
  });

  it("creates the chart panel shortly after start without idle callbacks", async () => {
    fake.on("get_device_table_rows", () => []).on("list_hidden_device_ids", () => []);
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      renderWithProviders(<AppRoot />);
      await flush();
      expect(document.querySelector("#main-panel-chart [role='figure']")).toBeNull();
      await act(async () => {
        vi.advanceTimersByTime(400);
      });
      expect(document.querySelector("#main-panel-chart [role='figure']")).not.toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("start of the page", () => {
  it("reports a missing mount element and removes the splash", () => {
    vi.useFakeTimers({ toFake: ["setTimeout"] });
    try {
      document.body.innerHTML = '<div id="app-boot-splash"></div>';
      startInterface(document);
      expect(document.body.textContent).toBe("Error: #root element missing from index.html.");
    } finally {
      vi.useRealTimers();
    }
  });

  it("fades the splash out and removes it 520 ms later", () => {
    vi.useFakeTimers({ toFake: ["setTimeout"] });
    try {
      document.body.innerHTML = '<div id="app-boot-splash"></div>';
      removeBootSplash(document);
      const splash = document.getElementById("app-boot-splash")!;
      expect(splash.classList.contains("boot-splash--out")).toBe(true);
      vi.advanceTimersByTime(519);
      expect(document.getElementById("app-boot-splash")).not.toBeNull();
      vi.advanceTimersByTime(1);
      expect(document.getElementById("app-boot-splash")).toBeNull();
      expect(() => removeBootSplash(document)).not.toThrow();
    } finally {
      vi.useRealTimers();
    }
  });
});

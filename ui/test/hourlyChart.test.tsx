// The chart page against a fake native side and a recording chart (jsdom has no canvas):
// loads and their messages, overlapping loads, the zero switch, the legend, whole-hour zoom
// and the PNG save.
import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";
import { act, screen, within } from "@testing-library/react";
import { useEffect, useState } from "react";
import { fake, deferred } from "./fakeNative";
import { charts, lastChart, resetCharts } from "./fakeECharts";
import { dialogText, flush, pressDialog, renderWithProviders } from "./render";
import { useI18n } from "../src/i18n/i18n";
import { useChartFilters, type ChartFilters } from "../src/filters/useChartFilters";
import { HourlyLapsScatterChart } from "../src/chart/HourlyLapsScatterChart";
import { pinTimeZone } from "./timeZone";

vi.mock("../src/native", async () => (await import("./fakeNative")).nativeMock);
vi.mock("../src/chart/echarts", async () => (await import("./fakeECharts")).echartsMock);

pinTimeZone("Europe/Berlin");

// 2024-05-01 00:00 in Berlin (CEST).
const DAY0 = Date.parse("2024-04-30T22:00:00Z");
const HOUR = 3_600_000;

function pt(day: number, hour: number, laps: number) {
  const date = new Date(DAY0 + day * 24 * HOUR + hour * HOUR);
  const key = `2024-05-0${1 + day}`;
  return { capturedAtMs: date.getTime(), dateKey: key, dayIndex: day, laps };
}

const twoDevices = () => [
  { deviceId: "dev-a", name: "Attic", samples: [pt(0, 8, 10), pt(1, 9, 20), pt(1, 10.5, 30)] },
  { deviceId: "dev-b", name: "Balcony", samples: [pt(0, 7, 5), pt(1, 12, 0), pt(1, 13, 40)] },
];

let filters: ChartFilters;
let exitDemo: ReturnType<typeof vi.fn<(open: boolean) => void>>;
let setLiveKey: (k: string) => void;

function Harness({ demo = false }: { demo?: boolean }) {
  const [liveKey, setKey] = useState("");
  const f = useChartFilters(demo, liveKey);
  const { setLocale } = useI18n();
  useEffect(() => {
    filters = f;
    setLiveKey = setKey;
  });
  return (
    <>
      <button type="button" onClick={() => setLocale("zh")}>
        to-zh
      </button>
      <HourlyLapsScatterChart
        embedded
        workspaceVisible
        demoPresentationMode={demo}
        onDemoPresentationModeChange={exitDemo}
        liveChartInvalidateKey={liveKey}
        filters={f}
      />
    </>
  );
}

async function mount(demo = false) {
  renderWithProviders(<Harness demo={demo} />);
  await flush(8);
}

const figure = () => screen.getByRole("figure");
const legendNames = () =>
  within(screen.getByRole("group", { name: "Show or hide devices on the chart" }))
    .getAllByRole("button")
    .map((b) => b.textContent);
const stats = () =>
  [...screen.getByRole("region", { name: "Statistics of added laps for visible series" }).children].map(
    (c) => c.lastElementChild!.firstChild!.textContent!.trim(),
  );
type Opt = Record<string, any>;
const option = () => lastChart().option as Opt;

// Every test but the one that provokes it must pass without a warning of the page.
let warn: MockInstance<typeof console.warn>;
let warningsExpected = false;
beforeEach(() => {
  warningsExpected = false;
  warn = vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  if (!warningsExpected) expect(warn.mock.calls).toEqual([]);
});

beforeEach(() => {
  fake.reset();
  resetCharts();
  exitDemo = vi.fn<(open: boolean) => void>();
  fake.on("list_sample_devices", () => [
    { deviceId: "dev-a", name: "Attic" },
    { deviceId: "dev-b", name: "Balcony" },
  ]);
});

describe("loading", () => {
  it("draws the latest day of the stored series and sets the filter days", async () => {
    fake.on("get_live_chart_series", () => twoDevices());
    await mount();
    expect(fake.callsOf("get_live_chart_series")).toEqual([{ deviceIds: null }]);
    expect(figure().getAttribute("aria-label")).toBe("2 devices, laps scatter (ECharts)");
    expect(screen.getByRole("button", { name: /2024-05-02 — 2024-05-02/ })).toBeTruthy();
    expect(legendNames()).toEqual(["Attic", "Balcony"]);
    // Day 1 only, zero laps left out: 20, 30 and 40.
    expect(stats()).toEqual(["30.00", "40", "20", "10.00", "3"]);
    expect(option().series.map((s: Opt) => Array.from(s.data))).toEqual([[9, 20, 10.5, 30], [13, 40]]);
    expect(option().yAxis.max).toBe(80);
    expect(lastChart().setOptionCalls.at(-1)!.opts).toEqual({ notMerge: true });
    expect(screen.getByRole("region", { name: "Laps scatter chart" }).getAttribute("aria-busy")).toBe("false");
  });

  it("sends the chosen devices and reloads when the choice changes", async () => {
    fake.on("get_live_chart_series", () => twoDevices());
    await mount();
    act(() => filters.setAppliedDeviceIds(["dev-b"]));
    await flush(8);
    expect(fake.callsOf("get_live_chart_series").at(-1)).toEqual({ deviceIds: ["dev-b"] });
  });

  it("an empty database shows No data, dashes and 0 points, and resets the calendar without a message", async () => {
    fake.on("get_live_chart_series", () => []);
    await mount();
    act(() => filters.applyChartMetaFromSeries(DAY0, 4));
    fake.on("get_live_chart_series", () => []);
    act(() => setLiveKey("tick"));
    await flush(8);
    expect(dialogText()).toBeNull();
    expect(option().graphic[0].style.text).toBe("No data");
    expect(stats()).toEqual(["—", "—", "—", "—", "0"]);
    expect(filters.daySpan).toBe(1);
    expect(screen.queryByRole("group")).toBeNull();
  });

  it.each([
    ["fails", () => Promise.reject("实盘时间解析失败 (x): input contains invalid characters"), "实盘时间解析失败 (x): input contains invalid characters"],
    ["answers the wrong shape", () => ({ series: [] }), "Error: unexpected answer of get_live_chart_series"],
  ])("a live load that %s is reported, then the empty chart shows", async (_, answer, error) => {
    fake.on("get_live_chart_series", answer);
    await mount();
    expect(dialogText()).toBe(`Could not load the live chart (this needs the desktop app): ${error}`);
    expect(screen.getByRole("status", { name: "Loading chart" })).toBeTruthy();
    expect(screen.getByRole("region", { name: "Laps scatter chart" }).getAttribute("aria-busy")).toBe("true");
    expect(stats()).toEqual(["—", "—", "—", "—", "—"]);
    expect((screen.getByRole("button", { name: "Save the scatter chart as a PNG file" }) as HTMLButtonElement).disabled).toBe(true);
    await pressDialog("OK");
    expect(screen.queryByRole("status")).toBeNull();
    expect(option().graphic[0].style.text).toBe("No data");
    expect(exitDemo).not.toHaveBeenCalled();
  });

  it("a collection tick during a load wins; the older answer is dropped", async () => {
    const first = deferred();
    fake.on("get_live_chart_series", () => first.promise);
    await mount();
    fake.on("get_live_chart_series", () => [twoDevices()[1]]);
    act(() => setLiveKey("tick-1"));
    await flush(8);
    expect(legendNames()).toEqual(["Balcony"]);
    await act(async () => first.resolve(twoDevices()));
    await flush(8);
    expect(legendNames()).toEqual(["Balcony"]);
  });

  it("a large answer is validated in slices, and a newer load stops it on the way", async () => {
    // The page yields between slices through a message channel; here the test decides when
    // each yield ends.
    const pending: Array<() => void> = [];
    class ManualChannel {
      port1: { onmessage: (() => void) | null; close: () => void } = { onmessage: null, close: () => {} };
      port2 = { postMessage: () => pending.push(() => this.port1.onmessage?.()) };
    }
    vi.stubGlobal("MessageChannel", ManualChannel);
    const big = Array.from({ length: 5 }, (_, d) => ({
      deviceId: `big-${d}`,
      name: `Big ${d}`,
      samples: Array.from({ length: 60_000 }, (_, i) => pt(0, (i % 1440) / 60, 1 + (i % 9))),
    }));
    fake.on("get_live_chart_series", () => big);
    renderWithProviders(<Harness />);
    await flush(8);
    // The answer is in and one slice done; the page is still loading and takes input.
    expect(pending).toHaveLength(1);
    expect(screen.getByRole("status", { name: "Loading chart" })).toBeTruthy();
    await act(async () => pending.shift()!());
    await flush();
    expect(pending).toHaveLength(1);

    fake.on("get_live_chart_series", () => [twoDevices()[0]]);
    act(() => setLiveKey("tick-1"));
    await flush(8);
    expect(legendNames()).toEqual(["Attic"]);
    while (pending.length > 0) await act(async () => pending.shift()!());
    await flush();
    expect(legendNames()).toEqual(["Attic"]);
    expect(figure().getAttribute("data-points")).toBe("2");
    vi.unstubAllGlobals();
  });

  it("a large answer that completes is drawn whole", async () => {
    const big = Array.from({ length: 3 }, (_, d) => ({
      deviceId: `big-${d}`,
      name: `Big ${d}`,
      samples: Array.from({ length: 90_000 }, (_, i) => pt(Math.floor(i / 45_000), (i % 1440) / 60, 1 + (i % 9))),
    }));
    fake.on("get_live_chart_series", () => big);
    renderWithProviders(<Harness />);
    await act(async () => {
      for (let i = 0; i < 20 && !document.querySelector("[role=group]"); i++) await new Promise((r) => setTimeout(r, 10));
    });
    expect(legendNames()).toEqual(["Big 0", "Big 1", "Big 2"]);
    expect(figure().getAttribute("data-points")).toBe("135000");
    expect(option().series[0].large).toBe(true);
    expect(option().animation).toBe(false);
  });
});

describe("demo preview", () => {
  it("creates the demo dataset, then reads the demo series", async () => {
    fake.on("demo_ensure_dataset", () => ({ created: true, rows: 6, devices: 2 })).on("demo_get_chart_series", () => twoDevices());
    fake.on("demo_list_sample_devices", () => []);
    await mount(true);
    expect(fake.calls.map((c) => c.cmd).filter((c) => c.includes("chart") || c.includes("ensure"))).toEqual([
      "demo_ensure_dataset",
      "demo_get_chart_series",
    ]);
    expect(legendNames()).toEqual(["Attic", "Balcony"]);
    expect(option().series[0].itemStyle.opacity).toBe(0.72);
  });

  it("an empty demo database is reported and closes the preview", async () => {
    fake.on("demo_ensure_dataset", () => null).on("demo_get_chart_series", () => []);
    await mount(true);
    expect(dialogText()).toBe("No chart rows in the demo DB. Exit demo or reload demo from the left if this persists.");
    expect(exitDemo).not.toHaveBeenCalled();
    await pressDialog("OK");
    expect(exitDemo).toHaveBeenCalledWith(false);
  });

  it("a failed demo load is reported and closes the preview", async () => {
    fake.on("demo_ensure_dataset", () => Promise.reject("无法解析本地子时（夏令时/边界）；请稍后重试。"));
    await mount(true);
    expect(dialogText()).toBe("Could not load the demo chart (this needs the desktop app): 无法解析本地子时（夏令时/边界）；请稍后重试。");
    await pressDialog("OK");
    expect(exitDemo).toHaveBeenCalledWith(false);
  });

  it("a load overtaken while its message is open neither resets nor closes anything", async () => {
    fake.on("demo_ensure_dataset", () => null).on("demo_get_chart_series", () => []);
    await mount(true);
    fake.on("demo_get_chart_series", () => twoDevices());
    act(() => setLiveKey("tick-1"));
    await flush(8);
    await pressDialog("OK");
    expect(exitDemo).not.toHaveBeenCalled();
    expect(legendNames()).toEqual(["Attic", "Balcony"]);
  });
});

describe("on the drawn chart", () => {
  beforeEach(() => {
    fake.on("get_live_chart_series", () => twoDevices());
  });

  it("shows zero-lap points on request without a reload", async () => {
    await mount();
    await act(async () => screen.getByRole("checkbox", { name: "Show zeros" }).click());
    await flush();
    expect(fake.callsOf("get_live_chart_series")).toHaveLength(1);
    expect(stats()[4]).toBe("4");
    expect(option().series[1].data.length).toBe(4);
  });

  it("follows the chosen days without a reload", async () => {
    await mount();
    act(() => filters.setRangeDayIdxFrom(0));
    await flush();
    expect(stats()[4]).toBe("5");
    expect(fake.callsOf("get_live_chart_series")).toHaveLength(1);
  });

  it("hides devices through the legend by name, also after a redraw", async () => {
    fake.on("get_live_chart_series", () => [
      ...twoDevices(),
      { deviceId: "dev-c", name: "Attic", samples: [pt(1, 3, 50)] },
    ]);
    await mount();
    const chart = lastChart();
    await act(async () => screen.getAllByRole("button", { name: "Attic" })[0]!.click());
    expect(chart.actions.at(-1)).toEqual({ type: "legendToggleSelect", name: "Attic" });
    expect(screen.getAllByRole("button", { name: "Attic" }).map((b) => b.getAttribute("aria-pressed"))).toEqual(["false", "false"]);
    expect(stats()).toEqual(["40.00", "40", "40", "0.00", "1"]);
    // The language changes the option, which is replaced whole: the name is hidden again.
    await act(async () => screen.getByRole("button", { name: "to-zh" }).click());
    await flush();
    expect(chart.actions.at(-1)).toEqual({ type: "legendUnSelect", name: "Attic" });
    expect(option().xAxis.name).toBe("日内时刻（0～24h）");
    // Laps axis includes hidden series: 50 × 1.08 = 54, so 80.
    expect(option().yAxis.max).toBe(80);
  });

  it("keeps the zoom window on whole hours", async () => {
    await mount();
    const chart = lastChart();
    chart.zoom.forEach((z) => Object.assign(z, { startValue: 5.2, endValue: 5.4 }));
    await act(async () => chart.emit("datazoom"));
    expect(chart.actions.filter((a) => a.type === "dataZoom")).toEqual([{ type: "dataZoom", startValue: 5, endValue: 6 }]);
    chart.zoom.forEach((z) => Object.assign(z, { startValue: 6.0004, endValue: 9 }));
    await act(async () => chart.emit("datazoom"));
    expect(chart.actions.filter((a) => a.type === "dataZoom")).toHaveLength(1);
  });

  it("shows a device name with markup as text in the legend", async () => {
    const name = "<img src=x onerror=alert(1)>";
    fake.on("get_live_chart_series", () => [{ deviceId: "evil", name, samples: [pt(0, 1, 3)] }]);
    await mount();
    expect(legendNames()).toEqual([name]);
    expect(document.querySelector("img")).toBeNull();
  });

  it("keeps the previous picture when setting the option fails", async () => {
    warningsExpected = true;
    await mount();
    lastChart().failSetOption = new Error("bad option");
    act(() => filters.setRangeDayIdxFrom(0));
    await flush();
    expect(warn.mock.calls.some((c) => c[0] === "[HourlyLapsScatterChart] setOption failed")).toBe(true);
  });
});

describe("saving the image", () => {
  beforeEach(() => {
    fake.on("get_live_chart_series", () => twoDevices());
  });
  const saveButton = () => screen.getByRole("button", { name: "Save the scatter chart as a PNG file" }) as HTMLButtonElement;

  it("sends the PNG text and a dated name, and names the saved path", async () => {
    const answer = deferred();
    fake.on("save_chart_png_save_as", () => answer.promise);
    await mount();
    lastChart().dataUrl = "data:image/png;base64, iVBORw0KGgoAAAANSUhEUg== ";
    await act(async () => {
      saveButton().click();
      saveButton().click();
    });
    expect(saveButton().textContent).toBe("Saving…");
    expect(saveButton().disabled).toBe(true);
    const calls = fake.callsOf("save_chart_png_save_as") as Array<{ args: { pngBase64: string; defaultFileName: string } }>;
    expect(calls).toHaveLength(1);
    const [call] = calls;
    expect(call!.args.pngBase64).toBe("iVBORw0KGgoAAAANSUhEUg==");
    expect(call!.args.defaultFileName).toMatch(/^hourly-laps-scatter_\d{4}-\d{2}-\d{2}_\d{6}\.png$/);
    await act(async () => answer.resolve("/home/u/chart.png"));
    await flush();
    expect(dialogText()).toBe("Exported successfully.\n/home/u/chart.png");
    await pressDialog("OK");
    expect(saveButton().textContent).toBe("Save chart image");
  });

  it.each([
    ["the dialog is cancelled", "data:image/png;base64,AAAA", () => null, null],
    ["the picture is not a PNG data URL", "data:image/jpeg;base64,AAAA", () => "/x", "Could not save chart image: Could not read chart bitmap."],
    ["the picture is empty", "data:image/png;base64,  ", () => "/x", "Could not save chart image: Could not read chart bitmap."],
    ["the command fails", "data:image/png;base64,AAAA", () => Promise.reject("无效的 PNG Base64：bad"), "Could not save chart image: 无效的 PNG Base64：bad"],
  ])("when %s", async (_, url, answer, message) => {
    fake.on("save_chart_png_save_as", answer);
    await mount();
    lastChart().dataUrl = url;
    await act(async () => saveButton().click());
    await flush();
    expect(dialogText()).toBe(message);
    if (message) await pressDialog("OK");
    expect(saveButton().disabled).toBe(false);
    expect(charts.filter((c) => !c.disposed)).toHaveLength(1);
  });
});

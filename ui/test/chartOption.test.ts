// The chart's ECharts option as data: thresholds, opacity bands, the tooltip text (device
// names never become markup), and that the real library takes it as built.
import { describe, expect, it } from "vitest";
import * as echarts from "echarts/core";
import { SVGRenderer } from "echarts/renderers";
import { CHART_PARTS } from "../src/chart/echarts";
import { pinTimeZone } from "./timeZone";
import { buildScatterOption, escapeHtml, largeDataSettings, type DrawnSeries } from "../src/chart/chartOption";
import type { ChartPoint } from "../src/chart/computations";

pinTimeZone("Asia/Shanghai");

const texts = {
  dayClock: "Time of day (0–24h)",
  lapsDelta: "Added laps",
  empty: "No data",
  captureDate: "Sample date",
  localTime: "Local time",
  hod: "Time of day",
  lapsInc: "Added laps",
};

// 2024-05-01 00:00 in Shanghai (UTC+8, no clock changes).
const DAY = Date.parse("2024-04-30T16:00:00Z");

function series(name: string, count: number, id = name): DrawnSeries {
  const points: ChartPoint[] = Array.from({ length: count }, (_, i) => ({
    capturedAtMs: DAY + (i % 1440) * 60_000,
    dateKey: "2024-05-01",
    dayIndex: 0,
    laps: i % 50,
  }));
  return { deviceId: id, name, color: "hsl(10 50% 50%)", points };
}

type Opt = Record<string, any>;
const build = (drawn: DrawnSeries[], demo = false) => buildScatterOption({ drawn, yMax: 90, demo, texts }) as Opt;

describe("large data", () => {
  it.each([
    [20_000, false, 8],
    [20_001, true, 6],
  ])("%s points: large flag %s, symbol size %s", (n, large, size) => {
    const o = build([series("a", n - 1), series("b", 1)]);
    for (const s of o.series) {
      expect(s.large).toBe(large);
      expect(s.symbolSize).toBe(size);
      expect(s.largeThreshold).toBe(4000);
      expect(s.progressive).toBe(5000);
    }
  });

  it.each([
    [24_999, true],
    [25_000, false],
  ])("%s points: animation %s", (n, animation) => {
    expect(build([series("a", n)]).animation).toBe(animation);
  });

  it.each([
    [false, 24_000, 0.62],
    [false, 24_001, 0.45],
    [false, 55_000, 0.45],
    [false, 55_001, 0.35],
    [true, 14_000, 0.72],
    [true, 14_001, 0.58],
    [true, 30_000, 0.58],
    [true, 30_001, 0.48],
  ])("demo %s, %s points: opacity %s", (demo, n, opacity) => {
    expect(largeDataSettings(n, demo).opacity).toBe(opacity);
  });

  it("passes the opacity and colour to every series", () => {
    const o = build([series("a", 10), series("b", 10)], true);
    expect(o.series.map((s: Opt) => s.itemStyle)).toEqual([
      { color: "hsl(10 50% 50%)", opacity: 0.72 },
      { color: "hsl(10 50% 50%)", opacity: 0.72 },
    ]);
  });
});

describe("option", () => {
  it("places each point at its hour of day and laps", () => {
    const drawn: DrawnSeries = {
      deviceId: "a",
      name: "A",
      color: "red",
      points: [
        { capturedAtMs: DAY + 12.5 * 3_600_000, dateKey: "2024-05-01", dayIndex: 0, laps: 7 },
        { capturedAtMs: DAY + 86_397_000, dateKey: "2024-05-01", dayIndex: 0, laps: 3 },
      ],
    };
    const o = build([drawn]);
    expect(Array.from(o.series[0].data as Float64Array)).toEqual([12.5, 7, 23.999166666666667, 3]);
    expect(o.series[0].dimensions).toEqual(["x", "y"]);
    expect(o.series[0].type).toBe("scatter");
    expect(o.series[0].name).toBe("A");
  });

  it("holds the fixed axes, grid and zoom settings", () => {
    const o = build([series("a", 3)]);
    expect(o.grid).toEqual({ left: 56, right: 20, top: 32, bottom: 92 });
    expect(o.xAxis).toMatchObject({ type: "value", min: 0, max: 24, name: texts.dayClock, nameLocation: "middle", nameGap: 36 });
    expect(o.xAxis.axisLabel.formatter(23.999)).toBe("24:00");
    expect(o.xAxis.axisLabel.formatter(6)).toBe("06:00");
    expect(o.yAxis).toMatchObject({ type: "value", min: 0, max: 90, name: texts.lapsDelta, nameGap: 40 });
    expect(o.dataZoom).toEqual([
      { type: "inside", id: "innerX", xAxisIndex: 0, filterMode: "none", startValue: 0, endValue: 24 },
      expect.objectContaining({
        type: "slider",
        id: "sliderX",
        bottom: 12,
        height: 26,
        filterMode: "none",
        brushSelect: false,
        realtime: false,
        startValue: 0,
        endValue: 24,
        handleLabel: { show: false },
        emphasis: { handleLabel: { show: false } },
      }),
    ]);
    expect(o.tooltip).toMatchObject({ trigger: "item", confine: true, transitionDuration: 0 });
    expect(o.tooltip.appendTo).toBeUndefined();
    expect(o.tooltip.appendToBody).toBeUndefined();
  });

  it("has a hidden legend of the non-empty names and no text while points are drawn", () => {
    const o = build([series("a", 2), series("", 2, "no-name"), series("a", 1, "a2")]);
    expect(o.legend).toEqual({ show: false, selectedMode: true, data: ["a", "a"] });
    expect(o.graphic).toEqual([]);
  });

  it("says there is no data when no point is drawn", () => {
    const o = build([]);
    expect(o.legend).toBeUndefined();
    expect(o.series).toEqual([]);
    expect(o.graphic).toEqual([
      { type: "text", left: "center", top: "42%", style: { text: "No data", fill: "#94a3b8", font: "13px system-ui,sans-serif" } },
    ]);
  });
});

describe("tooltip", () => {
  const hostile = "<img src=x onerror=alert(1)>";
  const drawn: DrawnSeries = {
    deviceId: "d",
    name: hostile,
    color: "red",
    points: [{ capturedAtMs: DAY + 9 * 3_600_000 + 5 * 60_000 + 7_000, dateKey: "2024-05-01<b>", dayIndex: 0, laps: 12 }],
  };
  const format = (params: unknown) => (build([drawn]).tooltip.formatter as (p: unknown) => string)(params);

  it("writes five lines with the name and day as text", () => {
    expect(format({ componentType: "series", seriesIndex: 0, dataIndex: 0 })).toBe(
      '<span style="font-weight:600">&lt;img src=x onerror=alert(1)&gt;</span><br/>' +
        "Sample date: 2024-05-01&lt;b&gt;<br/>" +
        "Local time: <b>2024-05-01 09:05:07</b><br/>" +
        "Time of day: 09:05<br/>" +
        "Added laps: <b>12</b>",
    );
  });

  it.each([
    ["a legend", { componentType: "legend" }],
    ["no point", { componentType: "series", seriesIndex: 0, dataIndex: 5 }],
    ["nothing", undefined],
  ])("is empty for %s", (_, params) => {
    expect(format(params)).toBe("");
  });

  it("escapes every markup character", () => {
    expect(escapeHtml(`a&b<c>"d'`)).toBe("a&amp;b&lt;c&gt;&quot;d&#39;");
  });
});

describe("the real library", () => {
  // The parts the page registers, drawn without a canvas.
  echarts.use([...CHART_PARTS, SVGRenderer]);

  it("takes the option as built, with flat point arrays, in both sizes", () => {
    for (const n of [50, 30_000]) {
      const chart = echarts.init(null, null, { renderer: "svg", ssr: true, width: 800, height: 420 });
      try {
        chart.setOption(build([series("a", n), series("<b>b</b>", 3)]), { notMerge: true });
        const model = (chart as any).getModel();
        const data = model.getSeries().map((s: any) => s.getData());
        expect(data.map((d: any) => d.count())).toEqual([n, 3]);
        expect([data[0].get("x", 1), data[0].get("y", 1)]).toEqual([1 / 60, 1]);
        chart.dispatchAction({ type: "legendToggleSelect", name: "<b>b</b>" });
        expect((chart.getOption() as any).legend[0].selected).toEqual({ a: true, "<b>b</b>": false });
        chart.dispatchAction({ type: "dataZoom", startValue: 5, endValue: 6 });
        const zoom = (chart.getOption() as any).dataZoom.map((z: any) => [z.id, z.startValue, z.endValue]);
        expect(zoom).toEqual([
          ["innerX", 5, 6],
          ["sliderX", 5, 6],
        ]);
      } finally {
        chart.dispose();
      }
    }
  });
});

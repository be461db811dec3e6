// The ECharts option of the hourly laps chart, built as plain data from the drawn series so
// that every setting (large-data thresholds, opacity, animation, tooltip) can be checked
// without a canvas. Each series' points travel as one flat typed array [x0, y0, x1, y1, ...]:
// a year of samples would otherwise be millions of small arrays. What a tooltip shows of a
// point (its local time, its day) is looked up from the point itself when it is hovered.
import type { EChartsCoreOption } from "echarts/core";
import { createHourOfDay, formatHourOfDay, type ChartPoint } from "./computations";
import { localTimeText } from "../localDays";

/** A series with its points in the chosen day range (at least one). */
export interface DrawnSeries {
  deviceId: string;
  name: string;
  color: string;
  points: readonly ChartPoint[];
}

export interface ChartTexts {
  dayClock: string;
  lapsDelta: string;
  empty: string;
  captureDate: string;
  localTime: string;
  hod: string;
  lapsInc: string;
}

export interface ScatterOptionInput {
  drawn: readonly DrawnSeries[];
  yMax: number;
  demo: boolean;
  texts: ChartTexts;
}

/** One drawn point as the tooltip shows it. */
export interface ScatterPoint {
  value: [number, number];
  capturedAtIso: string;
  dateKey: string;
  deviceName: string;
}

export const LARGE_FLAG_ABOVE = 20_000;
export const NO_ANIMATION_FROM = 25_000;
export const LARGE_THRESHOLD = 4_000;
export const PROGRESSIVE_CHUNK = 5_000;
const SPLIT_LINE = "#e2e8f0";

export interface LargeDataSettings {
  large: boolean;
  symbolSize: number;
  opacity: number;
  animation: boolean;
}

/** How N points in range are drawn: lighter and simpler as they grow. */
export function largeDataSettings(n: number, demo: boolean): LargeDataSettings {
  const opacity = demo ? (n > 30_000 ? 0.48 : n > 14_000 ? 0.58 : 0.72) : n > 55_000 ? 0.35 : n > 24_000 ? 0.45 : 0.62;
  const large = n > LARGE_FLAG_ABOVE;
  return { large, symbolSize: large ? 6 : 8, opacity, animation: n < NO_ANIMATION_FROM };
}

const HTML_ESCAPES: Record<string, string> = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

/** Text made safe to place inside HTML, so a device name never becomes markup. */
export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]!);
}

/** The [hour of day, laps] pairs of a run of points, flat. */
export function pointValues(points: readonly ChartPoint[]): Float64Array {
  const out = new Float64Array(points.length * 2);
  const hour = createHourOfDay();
  for (let i = 0; i < points.length; i++) {
    const p = points[i]!;
    out[2 * i] = hour(p.capturedAtMs);
    out[2 * i + 1] = p.laps;
  }
  return out;
}

export function scatterPointAt(series: DrawnSeries, values: Float64Array, index: number): ScatterPoint | null {
  const p = series.points[index];
  if (!p) return null;
  return {
    value: [values[2 * index]!, values[2 * index + 1]!],
    capturedAtIso: localTimeText(p.capturedAtMs),
    dateKey: p.dateKey,
    deviceName: series.name,
  };
}

export function tooltipHtml(point: ScatterPoint, texts: ChartTexts): string {
  return [
    `<span style="font-weight:600">${escapeHtml(point.deviceName)}</span>`,
    `${escapeHtml(texts.captureDate)}: ${escapeHtml(point.dateKey)}`,
    `${escapeHtml(texts.localTime)}: <b>${escapeHtml(point.capturedAtIso)}</b>`,
    `${escapeHtml(texts.hod)}: ${formatHourOfDay(point.value[0])}`,
    `${escapeHtml(texts.lapsInc)}: <b>${escapeHtml(String(point.value[1]))}</b>`,
  ].join("<br/>");
}

interface TooltipParams {
  componentType?: string;
  seriesIndex?: number;
  dataIndex?: number;
}

export function countPoints(drawn: readonly DrawnSeries[]): number {
  let n = 0;
  for (const s of drawn) n += s.points.length;
  return n;
}

export function buildScatterOption({ drawn, yMax, demo, texts }: ScatterOptionInput): EChartsCoreOption {
  const n = countPoints(drawn);
  const look = largeDataSettings(n, demo);
  const values = drawn.map((s) => pointValues(s.points));

  const formatter = (params: unknown): string => {
    const p = (Array.isArray(params) ? params[0] : params) as TooltipParams | undefined;
    if (!p || p.componentType !== "series" || p.seriesIndex === undefined || p.dataIndex === undefined) return "";
    const series = drawn[p.seriesIndex];
    const point = series ? scatterPointAt(series, values[p.seriesIndex]!, p.dataIndex) : null;
    return point ? tooltipHtml(point, texts) : "";
  };

  return {
    animation: look.animation,
    ...(drawn.length > 0
      ? { legend: { show: false, selectedMode: true, data: drawn.map((s) => s.name).filter((name) => name !== "") } }
      : {}),
    grid: { left: 56, right: 20, top: 32, bottom: 92 },
    tooltip: { trigger: "item", confine: true, transitionDuration: 0, formatter },
    xAxis: {
      type: "value",
      min: 0,
      max: 24,
      name: texts.dayClock,
      nameLocation: "middle",
      nameGap: 36,
      boundaryGap: [0, 0],
      splitLine: { lineStyle: { color: SPLIT_LINE } },
      axisLabel: { formatter: (v: number) => formatHourOfDay(v) },
      axisTick: { alignWithLabel: true },
    },
    yAxis: {
      type: "value",
      min: 0,
      max: yMax,
      name: texts.lapsDelta,
      nameLocation: "middle",
      nameGap: 40,
      splitLine: { lineStyle: { color: SPLIT_LINE } },
    },
    dataZoom: [
      { type: "inside", id: "innerX", xAxisIndex: 0, filterMode: "none", startValue: 0, endValue: 24 },
      {
        type: "slider",
        id: "sliderX",
        xAxisIndex: 0,
        bottom: 12,
        height: 26,
        filterMode: "none",
        brushSelect: false,
        realtime: false,
        showDetail: false,
        handleLabel: { show: false },
        emphasis: { handleLabel: { show: false } },
        startValue: 0,
        endValue: 24,
      },
    ],
    series: drawn.map((s, i) => ({
      type: "scatter",
      name: s.name,
      symbolSize: look.symbolSize,
      large: look.large,
      largeThreshold: LARGE_THRESHOLD,
      progressive: PROGRESSIVE_CHUNK,
      itemStyle: { color: s.color, opacity: look.opacity },
      // A typed array carries no names of its own: hour of day, then laps.
      dimensions: ["x", "y"],
      data: values[i],
    })),
    graphic:
      n === 0
        ? [
            {
              type: "text",
              left: "center",
              top: "42%",
              style: { text: texts.empty, fill: "#94a3b8", font: "13px system-ui,sans-serif" },
            },
          ]
        : [],
  };
}

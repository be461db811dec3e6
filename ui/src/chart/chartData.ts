// The chart page's steps that need no React: one load of the stored series with its
// messages, the day-range cut, the statistics of the visible points and the PNG handover.
import { format } from "date-fns";
import { invoke } from "../native";
import { LapStatsAccumulator, type LapStats, type ScatterSeries } from "./computations";
import type { DrawnSeries } from "./chartOption";

export type LoadResult = { kind: "apply"; raw: unknown[] } | { kind: "empty"; exitDemo: boolean };

export interface LoadRequest {
  demo: boolean;
  deviceIds: string[] | null;
  allowExitDemo: boolean;
  /** False once a newer load has started or the page has gone. */
  isCurrent: () => boolean;
  alert: (message: string) => Promise<void>;
  failText: (error: string) => string;
  demoEmptyText: string;
}

function expectSeriesList(answer: unknown, cmd: string): unknown[] {
  if (!Array.isArray(answer)) throw new Error(`unexpected answer of ${cmd}`);
  return answer;
}

/**
 * Reads the series of the database shown. Answers what the page should do with them, or
 * null when the load stopped being current on the way (it then changes nothing).
 */
export async function loadChartSeries(req: LoadRequest): Promise<LoadResult | null> {
  try {
    let raw: unknown[];
    if (req.demo) {
      await invoke("demo_ensure_dataset");
      if (!req.isCurrent()) return null;
      raw = expectSeriesList(await invoke("demo_get_chart_series", { deviceIds: req.deviceIds }), "demo_get_chart_series");
      if (!req.isCurrent()) return null;
      if (raw.length === 0 && req.deviceIds === null) {
        await req.alert(req.demoEmptyText);
        if (!req.isCurrent()) return null;
        return { kind: "empty", exitDemo: req.allowExitDemo };
      }
    } else {
      raw = expectSeriesList(await invoke("get_live_chart_series", { deviceIds: req.deviceIds }), "get_live_chart_series");
      if (!req.isCurrent()) return null;
    }
    return raw.length === 0 ? { kind: "empty", exitDemo: false } : { kind: "apply", raw };
  } catch (err) {
    if (!req.isCurrent()) return null;
    await req.alert(req.failText(String(err)));
    if (!req.isCurrent()) return null;
    return { kind: "empty", exitDemo: req.demo && req.allowExitDemo };
  }
}

/** Index of the first point whose day index is at least `day` (points ordered by day). */
function firstDayAtLeast(points: ScatterSeries["samples"], day: number): number {
  let lo = 0;
  let hi = points.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (points[mid]!.dayIndex < day) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/** The series cut to the days lo..hi (either order); series left without points are not drawn. */
export function drawnSeriesInRange(shown: readonly ScatterSeries[], from: number, to: number): DrawnSeries[] {
  const lo = Math.min(from, to);
  const hi = Math.max(from, to);
  const out: DrawnSeries[] = [];
  for (const s of shown) {
    const points = s.dayOrdered
      ? s.samples.slice(firstDayAtLeast(s.samples, lo), firstDayAtLeast(s.samples, hi + 1))
      : s.samples.filter((p) => p.dayIndex >= lo && p.dayIndex <= hi);
    if (points.length > 0) out.push({ deviceId: s.deviceId, name: s.name, color: s.color, points });
  }
  return out;
}

/** Statistics over the drawn points of the series not hidden through the legend. */
export function visibleLapStats(drawn: readonly DrawnSeries[], hiddenNames: ReadonlySet<string>): LapStats {
  const acc = new LapStatsAccumulator();
  for (const s of drawn) if (!hiddenNames.has(s.name)) acc.addPoints(s.points);
  return acc.result();
}

const PNG_DATA_URL_PREFIX = "data:image/png;base64,";

/** The Base64 text of a PNG data URL, or null when the URL is not one or holds nothing. */
export function pngBase64FromDataUrl(url: unknown): string | null {
  if (typeof url !== "string" || !url.startsWith(PNG_DATA_URL_PREFIX)) return null;
  const b64 = url.slice(PNG_DATA_URL_PREFIX.length).trim();
  return b64 === "" ? null : b64;
}

export function chartPngFileName(at: Date): string {
  return `hourly-laps-scatter_${format(at, "yyyy-MM-dd_HHmmss")}.png`;
}

/**
 * Fits the chart to its box. ECharts redraws every point on resize() even when the size is
 * the same, which for thousands of points costs as much as setting the option again.
 */
export function fitToBox(chart: {
  isDisposed(): boolean;
  getDom(): HTMLElement;
  getWidth(): number;
  getHeight(): number;
  resize(): void;
}): void {
  if (chart.isDisposed()) return;
  const el = chart.getDom();
  if (chart.getWidth() !== el.clientWidth || chart.getHeight() !== el.clientHeight) chart.resize();
}

/** Lets the page paint and take input between two slices of a long computation. */
export function nextTask(): Promise<void> {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}

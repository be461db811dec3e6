// The arithmetic of the hourly laps chart: validating the stored series, their colours, the
// day that day index 0 stands for, where a sample sits on the 24-hour axis, the laps axis,
// the statistics and the whole-hour zoom. No state, no calls outside; local time zone.
//
// The native series can hold millions of points, so normalising runs in slices
// (`SeriesNormalizer.step`) that the page spreads over several tasks; the one-shot
// `normalizeChartSeries` runs the same code to the end.
import { isValidInstant, dayStartAfter } from "../localDays";

/** One point as the native side sends it (after validation here). */
export interface ChartPoint {
  capturedAtMs: number;
  dateKey: string;
  dayIndex: number;
  laps: number;
}

/** One device, validated and coloured. */
export interface ScatterSeries {
  deviceId: string;
  name: string;
  color: string;
  samples: ChartPoint[];
  /** The points' day indexes never decrease (the native order), so a day range is a slice. */
  dayOrdered: boolean;
}

export interface LapStats {
  count: number;
  avg?: number;
  max?: number;
  min?: number;
  std?: number;
}

export interface DayBounds {
  day0: Date;
  maxIdx: number;
}

const MS_PER_HOUR = 3_600_000;
export const MAX_HOUR_OF_DAY = 23.999999999;
export const DEFAULT_LAPS_AXIS_MAX = 80;

/** A JSON value as a number: numbers as they are, numeric text converted, anything else NaN. */
function toNumber(v: unknown): number {
  if (typeof v === "number") return v;
  if (typeof v === "string" && v.trim() !== "") return Number(v);
  return NaN;
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null;
}

/** The point as a valid `ChartPoint`, or null when it must be dropped. */
function validPoint(p: unknown, includeZeroLaps: boolean): ChartPoint | null {
  if (!isRecord(p)) return null;
  const ms = toNumber(p.capturedAtMs);
  const dayIndex = Math.trunc(toNumber(p.dayIndex));
  const laps = toNumber(p.laps);
  if (!isValidInstant(ms) || !Number.isFinite(dayIndex) || !Number.isFinite(laps)) return null;
  if (!includeZeroLaps && laps <= 0) return null;
  const dateKey = typeof p.dateKey === "string" ? p.dateKey : "";
  // A well-formed point is kept as it came: a year of samples is not copied.
  if (ms === p.capturedAtMs && dayIndex === p.dayIndex && laps === p.laps && dateKey === p.dateKey) {
    return p as unknown as ChartPoint;
  }
  return { capturedAtMs: ms, dateKey, dayIndex, laps };
}

/** Keeps the earliest point and the largest day index over every point it is shown. */
class BoundsTracker {
  private earliestMs = Infinity;
  private earliestIdx = 0;
  private maxIdx = 0;
  private seen = false;

  add(ms: number, dayIndex: number): void {
    this.seen = true;
    if (dayIndex > this.maxIdx) this.maxIdx = dayIndex;
    if (ms < this.earliestMs) {
      this.earliestMs = ms;
      this.earliestIdx = Number.isFinite(dayIndex) ? dayIndex : 0;
    }
  }

  result(): DayBounds | null {
    if (!this.seen) return null;
    return { day0: dayStartAfter(new Date(this.earliestMs), -this.earliestIdx), maxIdx: this.maxIdx };
  }
}

/**
 * Validates a `ChartSeries` list a slice at a time. `step(budget)` looks at about `budget`
 * points and answers whether the whole list is done.
 */
export class SeriesNormalizer {
  private readonly raw: readonly unknown[];
  private readonly includeZeroLaps: boolean;
  private readonly out: ScatterSeries[] = [];
  private readonly bounds = new BoundsTracker();
  private seriesAt = 0;
  private pointAt = 0;
  private current: ScatterSeries | null = null;
  private currentSamples: readonly unknown[] = [];

  constructor(raw: readonly unknown[], includeZeroLaps: boolean) {
    this.raw = raw;
    this.includeZeroLaps = includeZeroLaps;
  }

  step(budget: number): boolean {
    let left = budget;
    while (this.seriesAt < this.raw.length) {
      if (!this.current && !this.openSeries()) continue;
      const series = this.current!;
      const samples = this.currentSamples;
      const end = Math.min(samples.length, this.pointAt + Math.max(1, left));
      let lastIdx = series.samples.length ? series.samples[series.samples.length - 1]!.dayIndex : -Infinity;
      for (let i = this.pointAt; i < end; i++) {
        const p = validPoint(samples[i], this.includeZeroLaps);
        if (!p) continue;
        if (p.dayIndex < lastIdx) series.dayOrdered = false;
        lastIdx = p.dayIndex;
        series.samples.push(p);
        this.bounds.add(p.capturedAtMs, p.dayIndex);
      }
      left -= end - this.pointAt;
      this.pointAt = end;
      if (this.pointAt >= samples.length) this.closeSeries();
      if (left <= 0) return this.seriesAt >= this.raw.length;
    }
    return true;
  }

  /** The series with at least one point, in the order received. */
  result(): ScatterSeries[] {
    return this.out;
  }

  /** Day bounds of the kept points, or null when none was kept. */
  dayBounds(): DayBounds | null {
    return this.bounds.result();
  }

  private openSeries(): boolean {
    const s = this.raw[this.seriesAt];
    if (!isRecord(s) || typeof s.deviceId !== "string" || !Array.isArray(s.samples)) {
      this.seriesAt++;
      return false;
    }
    const deviceId = s.deviceId;
    this.current = {
      deviceId,
      name: typeof s.name === "string" ? s.name : deviceId,
      color: deviceColor(deviceId),
      samples: [],
      dayOrdered: true,
    };
    this.currentSamples = s.samples;
    this.pointAt = 0;
    return true;
  }

  private closeSeries(): void {
    if (this.current && this.current.samples.length > 0) this.out.push(this.current);
    this.current = null;
    this.currentSamples = [];
    this.pointAt = 0;
    this.seriesAt++;
  }
}

/** Validated, coloured series; points that cannot be drawn and series left empty are dropped. */
export function normalizeChartSeries(raw: readonly unknown[], includeZeroLaps: boolean): ScatterSeries[] {
  const n = new SeriesNormalizer(raw, includeZeroLaps);
  n.step(Infinity);
  return n.result();
}

/** The day that day index 0 stands for and the largest day index, over every usable point. */
export function seriesDayBounds(series: readonly unknown[]): DayBounds | null {
  const bounds = new BoundsTracker();
  for (const s of series) {
    if (!isRecord(s) || !Array.isArray(s.samples)) continue;
    for (const p of s.samples as unknown[]) {
      if (!isRecord(p)) continue;
      const ms = toNumber(p.capturedAtMs);
      if (!isValidInstant(ms)) continue;
      const idx = Math.trunc(toNumber(p.dayIndex));
      bounds.add(ms, idx);
    }
  }
  return bounds.result();
}

/**
 * Where a sample sits on the 24-hour axis: its local clock time in hours. On a day with a
 * clock change this is the time the clocks showed, so the point agrees with the local time
 * in its tooltip (the hours elapsed since midnight would be one off for part of that day).
 */
export function hourOfDay(ms: number): number {
  if (!isValidInstant(ms)) return 0;
  const d = new Date(ms);
  const wallMs = ((d.getHours() * 60 + d.getMinutes()) * 60 + d.getSeconds()) * 1000 + d.getMilliseconds();
  return Math.min(Math.max(wallMs / MS_PER_HOUR, 0), MAX_HOUR_OF_DAY);
}

/**
 * `hourOfDay` for many points in time order: within a day whose clocks do not change, the
 * time since midnight is the clock time, so one Date per day is enough.
 */
export function createHourOfDay(): (ms: number) => number {
  let dayStart = NaN;
  let dayEnd = NaN;
  return (ms) => {
    if (ms >= dayStart && ms < dayEnd) return Math.min((ms - dayStart) / MS_PER_HOUR, MAX_HOUR_OF_DAY);
    if (!isValidInstant(ms)) return 0;
    const d = new Date(ms);
    const start = new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
    const end = new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1).getTime();
    const steady = end - start === 24 * MS_PER_HOUR && new Date(start).getHours() === 0;
    dayStart = steady ? start : NaN;
    dayEnd = steady ? end : NaN;
    return hourOfDay(ms);
  };
}

const pad2 = (n: number) => String(n).padStart(2, "0");

/** Hours as "HH:mm"; 23.999 and above is the end of the day, "24:00". */
export function formatHourOfDay(h: number): string {
  if (h >= 23.999) return "24:00";
  let s = Number.isFinite(h) ? Math.floor(h * 3600 + 0.000001) : 0;
  s = Math.min(Math.max(s, 0), 86399);
  return `${pad2(Math.floor(s / 3600))}:${pad2(Math.floor((s % 3600) / 60))}`;
}

/** The y-axis maximum: 8 % above the largest laps, never below 80. */
export function lapsAxisMax(series: ReadonlyArray<{ samples: ReadonlyArray<{ laps: number }> }>): number {
  let m = 0;
  let any = false;
  for (const s of series) {
    for (const p of s.samples) {
      if (!Number.isFinite(p.laps)) continue;
      if (!any || p.laps > m) m = p.laps;
      any = true;
    }
  }
  const max = Math.max(DEFAULT_LAPS_AXIS_MAX, Math.ceil(1.08 * (any ? m : 0)));
  return Number.isFinite(max) ? max : DEFAULT_LAPS_AXIS_MAX;
}

/** Sums for `computeLapStats`, fed a value at a time so that no list of values is built. */
export class LapStatsAccumulator {
  private n = 0;
  private sum = 0;
  private max = -Infinity;
  private min = Infinity;
  private readonly sources: Array<ArrayLike<{ laps: number }>> = [];

  /** Adds the laps of a run of points (kept by reference for the second pass). */
  addPoints(points: ArrayLike<{ laps: number }>): void {
    this.sources.push(points);
    for (let i = 0; i < points.length; i++) this.take(points[i]!.laps);
  }

  private take(v: number): void {
    if (!Number.isFinite(v)) return;
    this.n++;
    this.sum += v;
    if (v > this.max) this.max = v;
    if (v < this.min) this.min = v;
  }

  result(): LapStats {
    if (this.n === 0) return { count: 0 };
    const avg = this.sum / this.n;
    let sq = 0;
    for (const points of this.sources) {
      for (let i = 0; i < points.length; i++) {
        const v = points[i]!.laps;
        if (Number.isFinite(v)) sq += (v - avg) * (v - avg);
      }
    }
    const std = this.n >= 2 ? Math.sqrt(sq / (this.n - 1)) : 0;
    return { count: this.n, avg, max: this.max, min: this.min, std };
  }
}

/** Count, mean, extremes and sample standard deviation of the finite values. */
export function computeLapStats(values: readonly number[]): LapStats {
  const acc = new LapStatsAccumulator();
  acc.addPoints(values.map((laps) => ({ laps })));
  return acc.result();
}

/** The statistics as the stats bar writes them. */
export function formatLapStats(stats: LapStats): { avg: string; max: string; min: string; std: string; count: string } {
  const twoDigits = (v: number | undefined) =>
    v === undefined ? "—" : v.toLocaleString(undefined, { minimumFractionDigits: 2, maximumFractionDigits: 2 });
  const whole = (v: number | undefined) => (v === undefined ? "—" : String(Math.round(v)));
  return {
    avg: twoDigits(stats.avg),
    max: whole(stats.max),
    min: whole(stats.min),
    std: twoDigits(stats.std),
    count: String(stats.count),
  };
}

const DEMO_PREFIX = "demo-device";
const DEMO_NUMBERED = /^demo-device-([0-9]+)$/;

function fnv1a(text: string): number {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

/** A colour from the device id alone; demo devices step their hue by the golden angle. */
export function deviceColor(deviceId: string): string {
  if (deviceId.startsWith(DEMO_PREFIX)) {
    const m = DEMO_NUMBERED.exec(deviceId);
    const parsed = m ? Number(m[1]) : NaN;
    // A number too large for 32 bits is taken like an id without a number.
    const n = Number.isSafeInteger(parsed) && parsed <= 0xffffffff ? parsed : fnv1a(deviceId) % 401;
    const hue = ((((n % 601) + 503) * 137.508) % 360).toFixed(1);
    const sat = 52 + (n % 6) * 5;
    const light = 41 + (Math.floor(n / 16) % 5) * 3;
    return `hsl(${hue} ${sat}% ${light}%)`;
  }
  let h = 0;
  for (let i = 0; i < deviceId.length; i++) h = (Math.imul(31, h) + deviceId.charCodeAt(i)) | 0;
  const abs = Math.abs(h);
  const hue = Math.abs(h % 348) + 12;
  const sat = 52 + (abs % 38);
  const light = 38 + (Math.abs(h >> 9) % 18);
  return `hsl(${hue} ${sat}% ${light}%)`;
}

/** The zoom window moved onto whole hours, at least one, within 0 to 24. */
export function snapZoomToHours(a: number, b: number): [number, number] {
  const clamp = (v: number) => Math.min(Math.max(v, 0), 24);
  let s = clamp(Math.round(a));
  let e = clamp(Math.round(b));
  if (e <= s) {
    if (s >= 24) {
      s = 23;
      e = 24;
    } else if (e <= 0) {
      s = 0;
      e = 1;
    } else {
      e = s + 1;
    }
  }
  return [Math.max(0, s), Math.min(24, e)];
}

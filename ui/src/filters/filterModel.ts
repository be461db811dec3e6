// The rules of the shared date and device filters, as pure functions: the export selection
// derived from the chosen day indexes, the labels of the filter bar, and what the calendar
// and the device dialog store when confirmed. Days are counted from an anchor day in local
// calendar days.
import { calendarDaysBetween, dayKey, dayStartAfter, isValidDate, startOfDay } from "../localDays";
import type { Translate } from "../i18n/i18n";

/** One device of the catalogue (`list_sample_devices`). */
export interface SampleDevice {
  deviceId: string;
  name: string;
}

export type ExportSelection =
  | { kind: "all" }
  | { kind: "single"; date: Date }
  | { kind: "range"; from: Date; to: Date };

export interface DayBoundsRange {
  start: Date;
  end: Date;
}

/** The catalogue answer, keeping the devices that have an id; anything else reads as none. */
export function parseCatalog(answer: unknown): SampleDevice[] {
  if (!Array.isArray(answer)) return [];
  const out: SampleDevice[] = [];
  for (const d of answer) {
    if (typeof d !== "object" || d === null) continue;
    const { deviceId, name } = d as Record<string, unknown>;
    if (typeof deviceId !== "string") continue;
    out.push({ deviceId, name: typeof name === "string" ? name : deviceId });
  }
  return out;
}

/** The chosen days as an export selection: one day, a range of days, or all without an anchor. */
export function buildExportSelection(anchor: Date, span: number, from: number, to: number): ExportSelection {
  if (!isValidDate(anchor)) return { kind: "all" };
  const last = Math.max(0, span - 1);
  const clamp = (v: number) => Math.min(Math.max(v, 0), last);
  const lo = clamp(Math.min(from, to));
  const hi = clamp(Math.max(from, to));
  const dLo = dayStartAfter(anchor, lo);
  const dHi = dayStartAfter(anchor, hi);
  if (!isValidDate(dLo) || !isValidDate(dHi)) return { kind: "all" };
  if (dLo.getTime() === dHi.getTime()) return { kind: "single", date: dLo };
  return { kind: "range", from: dLo, to: dHi };
}

/** The days the calendar allows: the anchor up to `span` − 1 days after it. */
export function calendarBounds(anchor: Date, span: number): DayBoundsRange {
  return { start: anchor, end: dayStartAfter(anchor, Math.max(0, span - 1)) };
}

/** What the chart layout puts between the two days of the range label. */
export function chartRangeSeparator(locale: string): string {
  return locale === "zh" ? " ～ " : " — ";
}

/** The chosen days as "yyyy-MM-dd<sep>yyyy-MM-dd", or "—" when they cannot be formed. */
export function rangeLabel(anchor: Date, fromIdx: number, toIdx: number, separator: string): string {
  if (!isValidDate(anchor)) return "—";
  const a = dayStartAfter(anchor, fromIdx);
  const b = dayStartAfter(anchor, toIdx);
  if (!isValidDate(a) || !isValidDate(b)) return "—";
  return `${dayKey(a)}${separator}${dayKey(b)}`;
}

export function deviceSummary(catalog: readonly SampleDevice[], applied: readonly string[] | null, t: Translate): string {
  if (catalog.length === 0) return "—";
  if (applied === null) return t("filters.summary.allDevices", { count: catalog.length });
  return t("filters.summary.fraction", { selected: applied.length, total: catalog.length });
}

/** The anchor, span and selected days that a chart load sets: the last day is chosen. */
export function chartMeta(minTs: number, maxIdx: number, now: Date) {
  let anchor = startOfDay(new Date(Number.isFinite(minTs) ? minTs : now.getTime()));
  if (!isValidDate(anchor)) anchor = startOfDay(now);
  const daySpan = Math.max(Math.trunc(maxIdx) + 1, 1);
  return { anchor, daySpan, from: daySpan - 1, to: daySpan - 1 };
}

/**
 * The day indexes the calendar dialog stores on OK, from its pending range (start required);
 * null while there is no start.
 */
export function confirmCalendarRange(
  pending: { from?: Date; to?: Date },
  anchor: Date,
  daySpan: number,
): { from: number; to: number } | null {
  if (!pending.from || !isValidDate(pending.from)) return null;
  const b1 = startOfDay(pending.from);
  const b2 = startOfDay(pending.to && isValidDate(pending.to) ? pending.to : pending.from);
  const bounds = calendarBounds(anchor, daySpan);
  let lo = b1 <= b2 ? b1 : b2;
  let hi = b1 <= b2 ? b2 : b1;
  if (lo < bounds.start) lo = bounds.start;
  if (hi > bounds.end) hi = bounds.end;
  if (lo > hi) hi = lo;
  const last = Math.max(0, daySpan - 1);
  const clamp = (v: number) => Math.min(Math.max(v, 0), last);
  let a = clamp(calendarDaysBetween(anchor, lo));
  let b = clamp(calendarDaysBetween(anchor, hi));
  if (a > b) [a, b] = [b, a];
  return { from: a, to: b };
}

/**
 * What the device dialog stores on OK: null (all devices, also later ones) when every device
 * of the catalogue is ticked, else the ticked ids in UTF-16 code-unit order.
 */
export function confirmDeviceChoice(pending: ReadonlySet<string>, catalog: readonly SampleDevice[]): string[] | null {
  if (pending.size >= catalog.length) return null;
  return [...pending].sort();
}

/** The ids that the device dialog starts with. */
export function initialDeviceChoice(catalog: readonly SampleDevice[], applied: readonly string[] | null): Set<string> {
  return new Set(applied ?? catalog.map((d) => d.deviceId));
}

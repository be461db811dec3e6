// The collection tick: turns each device's latest advertised day count into the laps added
// since the previous tick and a speed in laps per interval minute, and decides which rows are
// stored. Pure functions only, so every rule can be tested without React or timers.
import type {
  DemoDeviceTableRow,
  DeviceListRow,
  DeviceSampleRow,
  DeviceTableRow,
  TalloDevicePayload,
} from "./types";

/** Longest delay a browser timer honours; longer ones overflow and fire at once. */
export const MAX_TIMER_DELAY_MS = 2_147_483_647;

/** Finite numbers below 0 become 0; anything that is not a finite number becomes 0. */
export function clampNonNegative(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return 0;
  return value > 0 ? value : 0;
}

export function clampRowNumbers<T extends { todayCount: unknown; incremental: unknown; speed: unknown }>(
  record: T,
): T & { todayCount: number; incremental: number; speed: number } {
  return {
    ...record,
    todayCount: clampNonNegative(record.todayCount),
    incremental: clampNonNegative(record.incremental),
    speed: clampNonNegative(record.speed),
  };
}

const pad2 = (n: number) => String(n).padStart(2, "0");

/** Local time as "yyyy-MM-dd HH:mm:ss". */
export function toLocalTimeText(date: Date): string {
  return (
    `${String(date.getFullYear()).padStart(4, "0")}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())} ` +
    `${pad2(date.getHours())}:${pad2(date.getMinutes())}:${pad2(date.getSeconds())}`
  );
}

/** The date of a local time text as the number yyyymmdd, or null when it has no date. */
export function yyyymmddOf(text: string): number | null {
  const m = /^([0-9]{4})-([0-9]{2})-([0-9]{2})/.exec(text.slice(0, 10));
  if (!m) return null;
  return Number(m[1]) * 10_000 + Number(m[2]) * 100 + Number(m[3]);
}

/**
 * Whether a device's advertised date lets its laps count at a tick taken at `tickTime`.
 * A device that sends no usable date is not checked.
 */
export function broadcastDateMatches(broadcastDate: number | null | undefined, tickTime: string): boolean {
  if (broadcastDate === null || broadcastDate === undefined) return true;
  if (!Number.isFinite(broadcastDate) || broadcastDate <= 0) return true;
  const tickDate = yyyymmddOf(tickTime);
  if (tickDate === null) return true;
  return Math.trunc(broadcastDate) === tickDate;
}

/** Laps since the previous count; a smaller count means the counter started over. */
export function lapIncrement(previous: number, current: number): number {
  return current >= previous ? current - previous : current;
}

/** The interval in minutes that ticks divide by. */
export function effectiveIntervalMin(intervalMin: number): number {
  return Number.isFinite(intervalMin) ? Math.max(1, intervalMin) : 1;
}

/** Period of the collection timer in ms, kept within what a browser timer can wait. */
export function tickPeriodMs(intervalMin: number): number {
  return Math.min(effectiveIntervalMin(intervalMin) * 60_000, MAX_TIMER_DELAY_MS);
}

/**
 * The interval field's text as minutes: at least 1; empty, 0 and non-numbers count as 1;
 * fractions stay.
 */
export function parseIntervalInput(text: string): number {
  const trimmed = text.trim();
  const n = trimmed === "" ? NaN : Number(trimmed);
  if (!Number.isFinite(n)) return 1;
  return Math.max(1, n);
}

function integerOrNull(value: unknown): number | null {
  return typeof value === "number" && Number.isFinite(value) ? Math.trunc(value) : null;
}

/** A row built from an advert; the tick overwrites collect, live, numbers and time. */
export function advertToRow(a: TalloDevicePayload): DeviceListRow {
  return {
    id: a.id,
    name: a.name,
    incremental: clampNonNegative(a.incremental),
    todayCount: clampNonNegative(a.todayCount),
    broadcastDateYyyymmdd: integerOrNull(a.broadcastDateYyyymmdd),
    speed: 0,
    updatedAt: a.updatedAt,
    synced: a.synced,
    initReady: a.initReady,
    rssi: a.rssi ?? null,
    collect: true,
    live: true,
  };
}

export function rowToAdvert(o: DeviceListRow): TalloDevicePayload {
  return {
    id: o.id,
    name: o.name,
    incremental: o.incremental,
    todayCount: o.todayCount,
    broadcastDateYyyymmdd: o.broadcastDateYyyymmdd,
    updatedAt: o.updatedAt ?? "",
    synced: o.synced,
    initReady: o.initReady,
    rssi: o.rssi,
  };
}

export interface TickInput {
  rows: readonly DeviceListRow[];
  adverts: ReadonlyMap<string, TalloDevicePayload>;
  lastCounts: ReadonlyMap<string, number>;
  hiddenIds: ReadonlySet<string>;
  intervalMin: number;
  /** Local time text of the tick, shared by all its rows. */
  tickTime: string;
}

export interface TickResult {
  rows: DeviceListRow[];
  lastCounts: Map<string, number>;
  shownIds: Set<string>;
  /** Samples to store, in row order; empty when no row is both collected and live. */
  samples: DeviceSampleRow[];
}

/** Rows of one tick, before hidden devices are dropped; `counts` is updated in place. */
export function buildTickRows(
  rows: readonly DeviceListRow[],
  adverts: ReadonlyMap<string, TalloDevicePayload>,
  counts: Map<string, number>,
  intervalMin: number,
  tickTime: string,
): DeviceListRow[] {
  const m = effectiveIntervalMin(intervalMin);
  const byId = new Map(rows.map((r) => [r.id, r]));
  const newIds = [...adverts.keys()].filter((id) => !byId.has(id)).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  const ids = [...rows.map((r) => r.id), ...newIds];

  return ids.map((id) => {
    const a = adverts.get(id);
    const o = byId.get(id);
    if (!a && o && !o.live) return o;
    const s = advertToRow(a ?? rowToAdvert(o!));
    const collect = o ? o.collect : true;
    if (o && !collect) {
      return {
        ...o,
        name: s.name,
        rssi: s.rssi,
        synced: s.synced,
        initReady: s.initReady,
        todayCount: s.todayCount,
        broadcastDateYyyymmdd: s.broadcastDateYyyymmdd,
        collect: false,
        live: a ? true : o.live,
      };
    }
    const d = clampNonNegative(s.todayCount);
    const previous = counts.get(id);
    const ok = broadcastDateMatches(s.broadcastDateYyyymmdd, tickTime);
    let increment = 0;
    let speed = 0;
    if (ok && previous !== undefined) {
      increment = lapIncrement(previous, d);
      speed = increment / m;
    }
    if (ok) counts.set(id, d);
    return {
      ...s,
      collect,
      live: a ? true : (o?.live ?? false),
      ...clampRowNumbers({ incremental: increment, todayCount: d, speed }),
      updatedAt: tickTime,
    };
  });
}

export function toSampleRow(row: DeviceListRow): DeviceSampleRow {
  const n = clampRowNumbers(row);
  return {
    deviceId: row.id,
    incremental: n.incremental,
    todayCount: n.todayCount,
    synced: row.synced,
    speed: n.speed,
    recordedAt: row.updatedAt ?? "",
  };
}

/** One whole tick: new rows, counts and shown ids, and the samples to store. */
export function collectTick(input: TickInput): TickResult {
  const counts = new Map(input.lastCounts);
  const built = buildTickRows(input.rows, input.adverts, counts, input.intervalMin, input.tickTime);
  const rows = built.filter((r) => !input.hiddenIds.has(r.id));
  return {
    rows,
    lastCounts: counts,
    shownIds: new Set(rows.map((r) => r.id)),
    samples: rows.filter((r) => r.collect && r.live).map(toSampleRow),
  };
}

function intPartClamped(value: unknown): number {
  return typeof value === "number" ? clampNonNegative(Math.trunc(value)) : 0;
}

/** Rows of the stored device table as list rows: offline until the device is heard. */
export function mapStoredTableRows(rows: readonly DeviceTableRow[]): DeviceListRow[] {
  return rows.map((r) => ({
    id: r.id,
    name: r.name,
    incremental: intPartClamped(r.incremental),
    todayCount: intPartClamped(r.todayCount),
    broadcastDateYyyymmdd: null,
    speed: clampNonNegative(r.speed),
    updatedAt: typeof r.updatedAt === "string" && r.updatedAt.trim() !== "" ? r.updatedAt : null,
    synced: Boolean(r.synced),
    initReady: false,
    rssi: null,
    collect: true,
    live: false,
  }));
}

/** Demo rows count as heard and initialised, with the demo database's signal value. */
export function mapDemoTableRows(rows: readonly DemoDeviceTableRow[]): DeviceListRow[] {
  return mapStoredTableRows(rows).map((row, i) => {
    const src = rows[i];
    return {
      ...row,
      updatedAt: src.updatedAt ?? null,
      initReady: true,
      rssi: integerOrNull(src.rssi),
      live: true,
    };
  });
}

/** Row state at the start of a run: nothing heard yet, no signal, not initialised. */
export function rowsAtRunStart(rows: readonly DeviceListRow[]): DeviceListRow[] {
  return rows.map((r) => ({ ...r, live: false, rssi: null, initReady: false }));
}

/**
 * Applies a "tallo-device" event to a row that the last tick showed. Counts, increment,
 * speed and time wait for the next tick.
 */
export function applyAdvertInPlace(row: DeviceListRow, p: TalloDevicePayload): DeviceListRow {
  return {
    ...row,
    live: true,
    name: p.name,
    initReady: Boolean(p.initReady) || row.initReady,
    rssi: p.rssi ?? row.rssi,
  };
}

/** Key that changes whenever a tick changes a row's time, count or increment. */
export function liveChartInvalidateKey(rows: readonly DeviceListRow[]): string {
  return rows.map((r) => `${r.id}:${r.updatedAt ?? ""}:${r.todayCount}:${r.incremental}`).join("\u241E");
}

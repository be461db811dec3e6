import { describe, expect, it } from "vitest";
import {
  broadcastDateMatches,
  clampNonNegative,
  collectTick,
  lapIncrement,
  liveChartInvalidateKey,
  mapDemoTableRows,
  mapStoredTableRows,
  parseIntervalInput,
  tickPeriodMs,
  toLocalTimeText,
  yyyymmddOf,
  applyAdvertInPlace,
  rowsAtRunStart,
  MAX_TIMER_DELAY_MS,
} from "../src/collection/tick";
import type { DeviceListRow, TalloDevicePayload } from "../src/collection/types";

const T = "2026-03-14 10:00:00";

function advert(id: string, todayCount: number, extra: Partial<TalloDevicePayload> = {}): TalloDevicePayload {
  return {
    id,
    name: `Tallo ${id}`,
    incremental: 0,
    todayCount,
    broadcastDateYyyymmdd: 20260314,
    updatedAt: "2026-03-14 09:59:58",
    synced: false,
    initReady: true,
    rssi: -60,
    ...extra,
  };
}

function row(id: string, extra: Partial<DeviceListRow> = {}): DeviceListRow {
  return {
    id,
    name: `Stored ${id}`,
    incremental: 7,
    todayCount: 100,
    broadcastDateYyyymmdd: null,
    speed: 3.5,
    updatedAt: "2026-03-13 22:00:00",
    synced: false,
    initReady: false,
    rssi: null,
    collect: true,
    live: false,
    ...extra,
  };
}

function tick(opts: {
  rows?: DeviceListRow[];
  adverts?: TalloDevicePayload[];
  counts?: Record<string, number>;
  hidden?: string[];
  intervalMin?: number;
  tickTime?: string;
}) {
  return collectTick({
    rows: opts.rows ?? [],
    adverts: new Map((opts.adverts ?? []).map((a) => [a.id, a])),
    lastCounts: new Map(Object.entries(opts.counts ?? {})),
    hiddenIds: new Set(opts.hidden ?? []),
    intervalMin: opts.intervalMin ?? 1,
    tickTime: opts.tickTime ?? T,
  });
}

describe("collection tick: increment and speed", () => {
  it.each([
    // label, previous count, current count, interval, increment, speed, count kept
    ["first counted tick", undefined, 150, 1, 0, 0, 150],
    ["counts rise", 120, 150, 2, 30, 15, 150],
    ["counter reset counts the whole new count", 500, 20, 1, 20, 20, 20],
    ["no change", 80, 80, 5, 0, 0, 80],
    ["fractional interval", 10, 19, 2.5, 9, 3.6, 19],
    ["interval below one minute divides by one", 10, 16, 0.25, 6, 6, 16],
    ["negative count clamps to 0 and resets", 40, -5, 1, 0, 0, 0],
    ["non-finite count clamps to 0", 40, Number.NaN, 1, 0, 0, 0],
    ["infinite count clamps to 0", 40, Number.POSITIVE_INFINITY, 1, 0, 0, 0],
  ])("%s", (_label, prev, cur, m, inc, speed, kept) => {
    const r = tick({
      adverts: [advert("a", cur as number)],
      counts: prev === undefined ? {} : { a: prev as number },
      intervalMin: m as number,
    });
    expect(r.rows).toHaveLength(1);
    expect(r.rows[0].incremental).toBe(inc);
    expect(r.rows[0].speed).toBeCloseTo(speed as number, 10);
    expect(r.rows[0].todayCount).toBe(kept);
    expect(r.lastCounts.get("a")).toBe(kept);
    expect(r.samples).toEqual([
      { deviceId: "a", incremental: inc, todayCount: kept, synced: false, speed: expect.closeTo(speed as number, 10), recordedAt: T },
    ]);
  });

  it.each([
    ["same day", 20260314, true],
    ["day before: laps wait", 20260313, false],
    ["no date", null, true],
    ["zero date", 0, true],
    ["negative date", -1, true],
    ["fractional date compares its integer part", 20260314.9, true],
    ["NaN date", Number.NaN, true],
  ])("date check: %s", (_label, date, counts) => {
    const r = tick({
      adverts: [advert("a", 150, { broadcastDateYyyymmdd: date as number | null })],
      counts: { a: 100 },
      intervalMin: 2,
    });
    const row = r.rows[0];
    expect(row.todayCount).toBe(150);
    if (counts) {
      expect(row.incremental).toBe(50);
      expect(row.speed).toBe(25);
      expect(r.lastCounts.get("a")).toBe(150);
    } else {
      // The current count is shown and stored, the previous count stays for the next tick.
      expect(row.incremental).toBe(0);
      expect(row.speed).toBe(0);
      expect(r.lastCounts.get("a")).toBe(100);
      expect(r.samples).toHaveLength(1);
      expect(r.samples[0]).toMatchObject({ incremental: 0, todayCount: 150, speed: 0 });
    }
  });

  it("counts the laps at the first tick where the dates agree again", () => {
    const first = tick({
      adverts: [advert("a", 150, { broadcastDateYyyymmdd: 20260313 })],
      counts: { a: 100 },
    });
    const second = collectTick({
      rows: first.rows,
      adverts: new Map([["a", advert("a", 170)]]),
      lastCounts: first.lastCounts,
      hiddenIds: new Set(),
      intervalMin: 1,
      tickTime: T,
    });
    expect(second.rows[0].incremental).toBe(70);
  });
});

describe("collection tick: the three row cases", () => {
  it("keeps a stored row that was not heard exactly as it is, and stores nothing", () => {
    const stored = row("s");
    const r = tick({ rows: [stored], counts: { s: 3 } });
    expect(r.rows[0]).toBe(stored);
    expect(r.samples).toEqual([]);
    expect(r.lastCounts.get("s")).toBe(3);
  });

  it("collect switched off: fresh count and signal, old increment, speed and time, no sample", () => {
    const o = row("x", { collect: false, live: true, incremental: 9, speed: 4.5, updatedAt: "2026-03-14 09:00:00" });
    const r = tick({
      rows: [o],
      adverts: [advert("x", 333, { name: "New", rssi: -70, initReady: true, broadcastDateYyyymmdd: 20260314 })],
      counts: { x: 300 },
    });
    expect(r.rows[0]).toMatchObject({
      name: "New",
      rssi: -70,
      initReady: true,
      todayCount: 333,
      broadcastDateYyyymmdd: 20260314,
      incremental: 9,
      speed: 4.5,
      updatedAt: "2026-03-14 09:00:00",
      collect: false,
      live: true,
    });
    expect(r.lastCounts.get("x")).toBe(300);
    expect(r.samples).toEqual([]);
  });

  it("collect switched back on counts all laps since the last counted tick", () => {
    const off = tick({ rows: [row("x", { collect: false, live: true })], adverts: [advert("x", 150)], counts: { x: 100 } });
    const on = off.rows.map((r) => ({ ...r, collect: true }));
    const r = collectTick({
      rows: on,
      adverts: new Map([["x", advert("x", 180)]]),
      lastCounts: off.lastCounts,
      hiddenIds: new Set(),
      intervalMin: 1,
      tickTime: T,
    });
    expect(r.rows[0].incremental).toBe(80);
    expect(r.samples).toHaveLength(1);
  });

  it("a device that went quiet keeps its last advert: increment 0, still live and stored", () => {
    const a = advert("q", 50);
    const first = tick({ adverts: [a], counts: { q: 50 } });
    const again = collectTick({
      rows: first.rows,
      adverts: new Map([["q", a]]),
      lastCounts: first.lastCounts,
      hiddenIds: new Set(),
      intervalMin: 1,
      tickTime: "2026-03-14 10:01:00",
    });
    expect(again.rows[0]).toMatchObject({ live: true, incremental: 0, todayCount: 50, updatedAt: "2026-03-14 10:01:00" });
    expect(again.samples).toHaveLength(1);
  });

  it("a stored row heard in the run turns live; its first counted tick gives 0", () => {
    const r = tick({ rows: [row("s", { todayCount: 90, incremental: 7 })], adverts: [advert("s", 120, { name: "Heard" })] });
    expect(r.rows[0]).toMatchObject({ id: "s", name: "Heard", live: true, incremental: 0, todayCount: 120, speed: 0 });
    expect(r.samples.map((s) => s.deviceId)).toEqual(["s"]);
  });
});

describe("collection tick: order, hiding and samples", () => {
  it("keeps the rows' order and appends new devices sorted by id (code units)", () => {
    const r = tick({
      rows: [row("m", { live: true }), row("b")],
      adverts: [advert("z", 1), advert("B", 1), advert("m", 1), advert("a", 1), advert("é", 1)],
    });
    expect(r.rows.map((x) => x.id)).toEqual(["m", "b", "B", "a", "z", "é"]);
    // Only collected live rows are stored, in row order.
    expect(r.samples.map((s) => s.deviceId)).toEqual(["m", "B", "a", "z", "é"]);
    expect([...r.shownIds]).toEqual(["m", "b", "B", "a", "z", "é"]);
  });

  it("drops hidden devices from the rows, the shown ids and the samples", () => {
    const r = tick({ adverts: [advert("a", 5), advert("h", 5)], hidden: ["h"] });
    expect(r.rows.map((x) => x.id)).toEqual(["a"]);
    expect(r.shownIds.has("h")).toBe(false);
    expect(r.samples.map((s) => s.deviceId)).toEqual(["a"]);
  });

  it("sends no samples when no row is both collected and live", () => {
    const r = tick({ rows: [row("s"), row("t", { collect: false })] });
    expect(r.samples).toEqual([]);
  });

  it("does not change its inputs", () => {
    const counts = new Map([["a", 1]]);
    const rows = [row("a", { live: true })];
    collectTick({ rows, adverts: new Map([["a", advert("a", 9)]]), lastCounts: counts, hiddenIds: new Set(), intervalMin: 1, tickTime: T });
    expect(counts.get("a")).toBe(1);
    expect(rows[0].todayCount).toBe(100);
  });
});

describe("helpers of the tick", () => {
  it.each([
    [5, 5],
    [0, 0],
    [-3, 0],
    [-0, 0],
    [2.5, 2.5],
    [Number.NaN, 0],
    [Number.POSITIVE_INFINITY, 0],
    [Number.NEGATIVE_INFINITY, 0],
    ["12", 0],
    [null, 0],
    [undefined, 0],
  ])("clampNonNegative(%s) = %s", (v, expected) => {
    expect(Object.is(clampNonNegative(v), expected)).toBe(true);
  });

  it.each([
    [100, 150, 50],
    [150, 150, 0],
    [500, 20, 20],
    [1, 0, 0],
  ])("lapIncrement(%i, %i) = %i", (p, d, inc) => expect(lapIncrement(p, d)).toBe(inc));

  it.each([
    ["2026-03-14 10:00:00", 20260314],
    ["2026-03-14", 20260314],
    ["2026-3-14 10:00:00", null],
    ["", null],
    ["２０２６-03-14", null],
    ["abcd-ef-gh", null],
  ])("yyyymmddOf(%j) = %s", (text, expected) => expect(yyyymmddOf(text)).toBe(expected));

  it("broadcastDateMatches ignores a tick time without a date", () => {
    expect(broadcastDateMatches(20200101, "garbage")).toBe(true);
  });

  it("formats local time with two-digit fields and a 24-hour clock", () => {
    expect(toLocalTimeText(new Date(2026, 0, 5, 7, 8, 9))).toBe("2026-01-05 07:08:09");
    expect(toLocalTimeText(new Date(2026, 11, 31, 23, 59, 59))).toBe("2026-12-31 23:59:59");
  });

  it.each([
    ["", 1],
    ["0", 1],
    ["-4", 1],
    ["abc", 1],
    ["2.5", 2.5],
    ["5", 5],
    ["Infinity", 1],
  ])("interval field %j gives %s minutes", (text, minutes) => expect(parseIntervalInput(text)).toBe(minutes));

  it.each([
    [1, 60_000],
    [2.5, 150_000],
    [0, 60_000],
    [1e9, MAX_TIMER_DELAY_MS],
  ])("timer period for %s minutes is %s ms", (m, ms) => expect(tickPeriodMs(m)).toBe(ms));
});

describe("rows outside the tick", () => {
  it("maps stored rows: integer counts, clamped numbers, blank time as none, offline", () => {
    const rows = mapStoredTableRows([
      { id: "a", name: "A", incremental: 4.9, todayCount: -2, updatedAt: "  ", synced: true, speed: Number.NaN },
      { id: "b", name: "b", incremental: 1, todayCount: 10, updatedAt: "2026-03-14 08:00:00", synced: false, speed: -1 },
    ]);
    expect(rows[0]).toEqual({
      id: "a", name: "A", incremental: 4, todayCount: 0, broadcastDateYyyymmdd: null, speed: 0,
      updatedAt: null, synced: true, initReady: false, rssi: null, collect: true, live: false,
    });
    expect(rows[1]).toMatchObject({ updatedAt: "2026-03-14 08:00:00", speed: 0, live: false });
  });

  it("maps demo rows: live, initialised, integer signal, time kept as stored", () => {
    const [d] = mapDemoTableRows([
      { id: "demo-device-1", name: "演示设备 #1", incremental: 3, todayCount: 30, updatedAt: " ", synced: false, speed: 1.5, rssi: -61.7 },
    ]);
    expect(d).toMatchObject({ live: true, initReady: true, rssi: -61, updatedAt: " ", speed: 1.5 });
    expect(mapDemoTableRows([{ id: "x", name: "x", incremental: 0, todayCount: 0, updatedAt: "t", synced: false, speed: 0 }])[0].rssi).toBeNull();
  });

  it("starts a run with every row offline, without signal and not initialised", () => {
    const [r] = rowsAtRunStart([row("a", { live: true, rssi: -50, initReady: true, todayCount: 42 })]);
    expect(r).toMatchObject({ live: false, rssi: null, initReady: false, todayCount: 42 });
  });

  it("applies an advert in place without touching the counted numbers", () => {
    const o = row("a", { initReady: true, rssi: -50 });
    const r = applyAdvertInPlace(o, advert("a", 999, { name: "Renamed", initReady: false, rssi: null }));
    expect(r).toMatchObject({ live: true, name: "Renamed", initReady: true, rssi: -50, todayCount: 100, incremental: 7 });
  });

  it("builds the chart key from id, time, count and increment only", () => {
    const rows = [row("a", { updatedAt: null, todayCount: 3, incremental: 1 }), row("b", { updatedAt: "t", todayCount: 4, incremental: 2 })];
    expect(liveChartInvalidateKey(rows)).toBe("a::3:1\u241Eb:t:4:2");
    expect(liveChartInvalidateKey(rows.map((r) => ({ ...r, name: "x", rssi: -1 })))).toBe(liveChartInvalidateKey(rows));
  });
});

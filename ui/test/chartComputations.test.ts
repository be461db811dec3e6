// The chart's arithmetic, in a zone with clock changes (Berlin: 2024-03-31 has 23 hours,
// 2024-10-27 has 25), so that every day-based rule is checked on such days too.
import { describe, expect, it } from "vitest";
import { TZDate } from "@date-fns/tz";
import {
  computeLapStats,
  createHourOfDay,
  deviceColor,
  formatHourOfDay,
  formatLapStats,
  hourOfDay,
  lapsAxisMax,
  normalizeChartSeries,
  seriesDayBounds,
  SeriesNormalizer,
  snapZoomToHours,
} from "../src/chart/computations";
import { pinTimeZone } from "./timeZone";

pinTimeZone("Europe/Berlin");

/** Epoch ms of a Berlin wall time (month 1-12); the library, not the code under test. */
const berlin = (y: number, mo: number, d: number, h = 0, mi = 0, s = 0) =>
  new TZDate(y, mo - 1, d, h, mi, s, "Europe/Berlin").getTime();

const point = (capturedAtMs: unknown, laps: unknown, dayIndex: unknown = 0, dateKey: unknown = "2024-05-01") => ({
  capturedAtMs,
  dateKey,
  dayIndex,
  laps,
});

describe("normalizeChartSeries", () => {
  const t0 = berlin(2024, 5, 1, 8);
  const raw = [
    {
      deviceId: "a",
      name: "Wheel A",
      samples: [
        point(t0, 5),
        point(t0 + 60_000, 0),
        point(String(t0 + 120_000), "7", 3.7),
        point("soon", 4),
        point(9e15, 4),
        point(t0, null),
        point(t0, 2, 1, 20240501),
      ],
    },
    { deviceId: "b", name: "Only zeros", samples: [point(t0, 0), point(t0, -3)] },
    { deviceId: "c", samples: "none" },
    { name: "no id", samples: [point(t0, 1)] },
    "junk",
    { deviceId: "demo-device-2", samples: [point(t0, 1)] },
  ];

  it("drops what cannot be drawn and keeps zeros only when asked", () => {
    const kept = normalizeChartSeries(raw, false);
    expect(kept.map((s) => s.deviceId)).toEqual(["a", "demo-device-2"]);
    expect(kept[0]!.samples).toEqual([
      { capturedAtMs: t0, dateKey: "2024-05-01", dayIndex: 0, laps: 5 },
      { capturedAtMs: t0 + 120_000, dateKey: "2024-05-01", dayIndex: 3, laps: 7 },
      { capturedAtMs: t0, dateKey: "", dayIndex: 1, laps: 2 },
    ]);
    expect(kept[0]!.name).toBe("Wheel A");
    expect(kept[1]!.name).toBe("demo-device-2");
    expect(kept[1]!.color).toBe("hsl(321.5 62% 41%)");

    const withZeros = normalizeChartSeries(raw, true);
    expect(withZeros.map((s) => [s.deviceId, s.samples.map((p) => p.laps)])).toEqual([
      ["a", [5, 0, 7, 2]],
      ["b", [0, -3]],
      ["demo-device-2", [1]],
    ]);
  });

  it("notes whether the day indexes keep their order", () => {
    const [s] = normalizeChartSeries(raw, false);
    expect(s!.dayOrdered).toBe(false);
    const ordered = normalizeChartSeries([{ deviceId: "x", samples: [point(t0, 1, 0), point(t0, 1, 0), point(t0, 1, 2)] }], false);
    expect(ordered[0]!.dayOrdered).toBe(true);
  });

  it("gives the same result in slices as in one go", () => {
    const many = Array.from({ length: 3 }, (_, d) => ({
      deviceId: `dev-${d}`,
      name: `D${d}`,
      samples: Array.from({ length: 1000 }, (_, i) => point(t0 + i * 60_000, i % 4, Math.floor(i / 400))),
    }));
    const n = new SeriesNormalizer(many, false);
    let steps = 0;
    while (!n.step(137)) steps++;
    expect(steps).toBeGreaterThan(20);
    expect(n.result()).toEqual(normalizeChartSeries(many, false));
    expect(n.result().map((s) => s.samples.length)).toEqual([750, 750, 750]);
    expect(n.dayBounds()).toEqual({ day0: new Date(berlin(2024, 5, 1)), maxIdx: 2 });
  });
});

describe("seriesDayBounds", () => {
  it("anchors day 0 on the day before the earliest point by its index, across a short day", () => {
    // Days 2 to 5 only; the earliest point is day 2 at 08:00 on 1 April, two days after the
    // 23-hour day of 31 March.
    const series = [
      { deviceId: "late", samples: [point(berlin(2024, 4, 3, 9), 1, 4), point(berlin(2024, 4, 4, 9), 1, 5)] },
      { deviceId: "early", samples: [point(berlin(2024, 4, 1, 8), 1, 2), point(berlin(2024, 4, 2, 8), 1, 3)] },
    ];
    const b = seriesDayBounds(series)!;
    expect(b.day0.toISOString()).toBe("2024-03-29T23:00:00.000Z");
    expect(b.maxIdx).toBe(5);
  });

  it.each([
    ["no series", []],
    ["only unusable times", [{ deviceId: "x", samples: [point("x", 1), point(NaN, 1), point(9e15, 1)] }]],
  ])("gives none for %s", (_, series) => {
    expect(seriesDayBounds(series)).toBeNull();
  });

  it("never lets the largest index fall below 0 and takes a truncated index", () => {
    const b = seriesDayBounds([{ deviceId: "x", samples: [point(berlin(2024, 5, 1, 8), 1, 0), point(berlin(2024, 5, 2), 1, 1.9)] }]);
    expect(b!.maxIdx).toBe(1);
    expect(seriesDayBounds([{ samples: [point(berlin(2024, 5, 1, 8), 1, -2)] }])!.maxIdx).toBe(0);
  });
});

describe("hourOfDay", () => {
  it.each([
    ["12:30:00 on an ordinary day", berlin(2024, 5, 1, 12, 30), 12.5],
    ["midnight", berlin(2024, 5, 1, 0, 0), 0],
    ["23:59:57", berlin(2024, 5, 1, 23, 59, 57), 23.999166666666667],
    ["12:30 on the 23-hour day", berlin(2024, 3, 31, 12, 30), 12.5],
    ["03:00 right after the clocks jump", berlin(2024, 3, 31, 3, 0), 3],
    ["23:30 on the 25-hour day", berlin(2024, 10, 27, 23, 30), 23.5],
    ["02:30 the first time on the 25-hour day", Date.parse("2024-10-27T00:30:00Z"), 2.5],
    ["02:30 the second time", Date.parse("2024-10-27T01:30:00Z"), 2.5],
    ["an invalid time", NaN, 0],
    ["a time beyond the date range", 8.7e15, 0],
  ])("%s", (_, ms, hours) => {
    expect(hourOfDay(ms)).toBe(hours);
  });

  it("never reaches 24", () => {
    expect(hourOfDay(berlin(2024, 10, 27, 23, 59, 59) + 999)).toBeLessThanOrEqual(23.999999999);
  });

  it("agrees with the per-day shortcut through both clock changes", () => {
    const fast = createHourOfDay();
    for (const [from, to] of [
      [berlin(2024, 3, 30, 20), berlin(2024, 4, 1, 4)],
      [berlin(2024, 10, 26, 20), berlin(2024, 10, 28, 4)],
    ]) {
      for (let ms = from!; ms < to!; ms += 7 * 60_000 + 13_000) expect(fast(ms)).toBe(hourOfDay(ms));
    }
  });
});

describe("formatHourOfDay", () => {
  it.each([
    [12.5, "12:30"],
    [23.9989, "23:59"],
    [23.999, "24:00"],
    [23.999999999, "24:00"],
    [0, "00:00"],
    [7.25, "07:15"],
    [-2, "00:00"],
    [NaN, "00:00"],
  ])("%s gives %s", (h, text) => {
    expect(formatHourOfDay(h)).toBe(text);
  });
});

describe("lapsAxisMax", () => {
  const of = (...laps: number[]) => [{ samples: laps.map((l) => ({ laps: l })) }];
  it.each([
    [of(0), 80],
    [of(70), 80],
    [of(75), 81],
    [of(100), 108],
    [of(3, 100, NaN, 12), 108],
    [[], 80],
  ])("%j gives %s", (series, max) => {
    expect(lapsAxisMax(series)).toBe(max);
  });
});

describe("computeLapStats and its display", () => {
  it.each([
    [[1, 2, 3, 4], { count: 4, avg: 2.5, max: 4, min: 1 }, { avg: "2.50", max: "4", min: "1", std: "1.29", count: "4" }],
    [[5], { count: 1, avg: 5, max: 5, min: 5, std: 0 }, { avg: "5.00", max: "5", min: "5", std: "0.00", count: "1" }],
    [[], { count: 0 }, { avg: "—", max: "—", min: "—", std: "—", count: "0" }],
    [[NaN, 2, Infinity, 4], { count: 2, avg: 3, max: 4, min: 2 }, { avg: "3.00", max: "4", min: "2", std: "1.41", count: "2" }],
    [[1234.5, 1234.5], { count: 2, avg: 1234.5 }, { avg: "1,234.50", max: "1235", min: "1235", std: "0.00", count: "2" }],
  ])("%j", (values, stats, shown) => {
    const s = computeLapStats(values);
    expect(s).toMatchObject(stats);
    expect(formatLapStats(s)).toEqual(shown);
  });

  it("uses the sample standard deviation", () => {
    expect(computeLapStats([1, 2, 3, 4]).std).toBeCloseTo(1.2909944, 6);
  });
});

describe("deviceColor", () => {
  it.each([
    ["demo-device-1", "hsl(184.0 57% 41%)"],
    ["demo-device-2", "hsl(321.5 62% 41%)"],
    ["demo-device-7", "hsl(289.1 57% 41%)"],
    ["demo-device-33", "hsl(264.3 67% 47%)"],
    ["demo-device-x", "hsl(169.2 52% 44%)"],
    ["demo-device-99999999999", "hsl(207.0 72% 53%)"],
    ["DEMO-DEVICE-7", "hsl(70 52% 53%)"],
    ["abc", "hsl(318 76% 46%)"],
    ["Wheel-1", "hsl(141 75% 49%)"],
    ["中文设备", "hsl(211 85% 49%)"],
  ])("%s", (id, colour) => {
    expect(deviceColor(id)).toBe(colour);
  });
});

describe("snapZoomToHours", () => {
  it.each([
    [5.2, 5.4, [5, 6]],
    [6.4, 11.6, [6, 12]],
    [24, 24, [23, 24]],
    [0, 0, [0, 1]],
    [-3, 30, [0, 24]],
    [0, 24, [0, 24]],
    [12, 11, [12, 13]],
  ])("%s–%s gives %j", (a, b, window) => {
    expect(snapZoomToHours(a, b)).toEqual(window);
  });
});

// The shared date and device filters: the export selection and labels derived from the day
// indexes, the catalogue read, and the bar's two dialogs. New York: 2024-03-10 has 23 hours.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, within } from "@testing-library/react";
import { useEffect } from "react";
import { TZDate } from "@date-fns/tz";
import { fake, deferred } from "./fakeNative";
import { flush, renderWithProviders, withProviders } from "./render";
import { translate, useI18n, type Translate } from "../src/i18n/i18n";
import {
  buildExportSelection,
  chartMeta,
  confirmCalendarRange,
  confirmDeviceChoice,
  deviceSummary,
  rangeLabel,
  type ExportSelection,
} from "../src/filters/filterModel";
import { useChartFilters, type ChartFilters } from "../src/filters/useChartFilters";
import { ChartFilterBar } from "../src/filters/ChartFilterBar";
import { pinTimeZone } from "./timeZone";

vi.mock("../src/native", async () => (await import("./fakeNative")).nativeMock);

pinTimeZone("America/New_York");

const ny = (y: number, mo: number, d: number, h = 0) => new Date(new TZDate(y, mo - 1, d, h, 0, 0, "America/New_York").getTime());
const day = (sel: ExportSelection) =>
  sel.kind === "all"
    ? "all"
    : sel.kind === "single"
      ? `single ${sel.date.toISOString()}`
      : `range ${sel.from.toISOString()} ${sel.to.toISOString()}`;

describe("buildExportSelection", () => {
  const anchor = ny(2024, 3, 8);
  it.each([
    ["one day", 5, 4, 4, "single 2024-03-12T04:00:00.000Z"],
    ["a range across the short day", 5, 1, 3, "range 2024-03-09T05:00:00.000Z 2024-03-11T04:00:00.000Z"],
    ["a range given backwards", 5, 3, 1, "range 2024-03-09T05:00:00.000Z 2024-03-11T04:00:00.000Z"],
    ["indexes beyond the span", 3, -4, 9, "range 2024-03-08T05:00:00.000Z 2024-03-10T05:00:00.000Z"],
    ["today only", 1, 0, 0, "single 2024-03-08T05:00:00.000Z"],
  ])("%s", (_, span, from, to, expected) => {
    expect(day(buildExportSelection(anchor, span, from, to))).toBe(expected);
  });

  it("is all without a valid anchor", () => {
    expect(buildExportSelection(new Date(NaN), 3, 0, 2)).toEqual({ kind: "all" });
  });
});

describe("labels", () => {
  const anchor = ny(2024, 5, 1);
  it.each([
    [" ～ ", 0, 2, "2024-05-01 ～ 2024-05-03"],
    [" — ", 0, 2, "2024-05-01 — 2024-05-03"],
    [" — ", 6, 6, "2024-05-07 — 2024-05-07"],
  ])("range label with %j", (sep, from, to, text) => {
    expect(rangeLabel(anchor, from, to, sep)).toBe(text);
  });

  it("is a dash without a valid anchor", () => {
    expect(rangeLabel(new Date(NaN), 0, 0, " — ")).toBe("—");
  });

  const t: Translate = (key, v) => translate("zh", key, v);
  it.each([
    [[], null, "—"],
    [[{ deviceId: "a", name: "A" }, { deviceId: "b", name: "B" }], null, "全部 (2)"],
    [[{ deviceId: "a", name: "A" }, { deviceId: "b", name: "B" }], ["b"], "1/2"],
  ])("device summary of %j with %j", (catalog, applied, text) => {
    expect(deviceSummary(catalog, applied, t)).toBe(text);
  });
});

describe("dialog choices", () => {
  const anchor = ny(2024, 3, 8);
  it.each([
    ["one click", { from: ny(2024, 3, 11) }, { from: 3, to: 3 }],
    ["a range after the short day", { from: ny(2024, 3, 10, 12), to: ny(2024, 3, 12) }, { from: 2, to: 4 }],
    ["a range picked backwards", { from: ny(2024, 3, 12), to: ny(2024, 3, 9) }, { from: 1, to: 4 }],
    ["days outside the offered ones", { from: ny(2024, 2, 1), to: ny(2024, 4, 1) }, { from: 0, to: 4 }],
  ])("calendar: %s", (_, pending, chosen) => {
    expect(confirmCalendarRange(pending, anchor, 5)).toEqual(chosen);
  });

  it("calendar: nothing without a start", () => {
    expect(confirmCalendarRange({}, anchor, 5)).toBeNull();
  });

  const catalog = [
    { deviceId: "b", name: "B" },
    { deviceId: "a", name: "A" },
    { deviceId: "B", name: "B2" },
  ];
  it.each([
    [["b", "a", "B"], null],
    [["b", "a"], ["a", "b"]],
    [["b", "B"], ["B", "b"]],
  ])("devices: %j stores %j", (ticked, stored) => {
    expect(confirmDeviceChoice(new Set(ticked), catalog)).toEqual(stored);
  });

  it("a load selects its last day", () => {
    const m = chartMeta(ny(2024, 3, 8, 15).getTime(), 6, new Date());
    expect([m.anchor.toISOString(), m.daySpan, m.from, m.to]).toEqual(["2024-03-08T05:00:00.000Z", 7, 6, 6]);
    expect(chartMeta(NaN, -3, ny(2024, 7, 1, 9)).anchor.toISOString()).toBe("2024-07-01T04:00:00.000Z");
  });
});

let filters: ChartFilters;
function FiltersHarness({ demo = false, liveKey = "", presentation = "chartPanel" as const }: { demo?: boolean; liveKey?: string; presentation?: "chartPanel" | "exportPage" }) {
  const f = useChartFilters(demo, liveKey);
  useEffect(() => {
    filters = f;
  });
  return <ChartFilterBar filters={f} presentation={presentation} onShowZeroValuesChange={() => {}} />;
}

function LocaleButton() {
  const { setLocale } = useI18n();
  return (
    <button type="button" onClick={() => setLocale("zh")}>
      to-zh
    </button>
  );
}

const catalog3 = [
  { deviceId: "dev-c", name: "Attic" },
  { deviceId: "dev-a", name: "Balcony" },
  { deviceId: "dev-b", name: "Cellar" },
];

describe("useChartFilters", () => {
  beforeEach(() => {
    fake.reset();
    fake.on("list_sample_devices", () => catalog3).on("demo_list_sample_devices", () => [{ deviceId: "demo-device-1", name: "演示设备 #1" }]);
  });

  it("offers today alone before the chart's first load", async () => {
    renderWithProviders(<FiltersHarness />);
    await flush();
    const today = new Date();
    today.setHours(0, 0, 0, 0);
    expect(filters.exportSelection).toEqual({ kind: "single", date: today });
    expect(filters.demoDateBounds).toEqual({ start: today, end: today });
  });

  it("after a load of days 0 to 6 offers seven days and selects the last", async () => {
    renderWithProviders(<FiltersHarness presentation="exportPage" />);
    await flush();
    act(() => filters.applyChartMetaFromSeries(ny(2024, 3, 8).getTime(), 6));
    expect(filters.demoDateBounds.end.toISOString()).toBe("2024-03-14T04:00:00.000Z");
    expect(day(filters.exportSelection)).toBe("single 2024-03-14T04:00:00.000Z");
    expect(screen.getByRole("button", { name: /2024-03-14 — 2024-03-14/ })).toBeTruthy();
    act(() => filters.setRangeDayIdxFrom(0));
    act(() => screen.getByRole("button", { name: "Reset to latest day" }).click());
    expect([filters.rangeDayIdxFrom, filters.rangeDayIdxTo]).toEqual([6, 6]);
    act(() => filters.resetCalendarToEmpty());
    expect(filters.daySpan).toBe(1);
  });

  it("reads the catalogue of the database shown and starts the device choice over", async () => {
    const { rerender } = renderWithProviders(<FiltersHarness />);
    await flush();
    expect(filters.deviceCatalog).toEqual(catalog3);
    act(() => filters.setAppliedDeviceIds(["dev-a"]));
    rerender(withProviders(<FiltersHarness liveKey="tick-1" />));
    await flush();
    expect(filters.appliedDeviceIds).toBeNull();
    expect(fake.callsOf("list_sample_devices")).toHaveLength(2);
    rerender(withProviders(<FiltersHarness demo liveKey="tick-1" />));
    await flush();
    expect(filters.deviceCatalog.map((d) => d.deviceId)).toEqual(["demo-device-1"]);
  });

  it("keeps only the newest catalogue read and leaves a failed one empty", async () => {
    const slow = deferred();
    fake.on("list_sample_devices", () => slow.promise);
    const { rerender } = renderWithProviders(<FiltersHarness />);
    await flush();
    expect((screen.getByRole("button", { name: /Filter/ }) as HTMLButtonElement).disabled).toBe(true);
    fake.on("list_sample_devices", () => {
      throw "database is locked";
    });
    rerender(withProviders(<FiltersHarness liveKey="tick-1" />));
    await flush();
    await act(async () => slow.resolve(catalog3));
    await flush();
    expect(filters.deviceCatalog).toEqual([]);
    expect(screen.getByRole("button", { name: /Filter/ }).textContent).toContain("—");
  });

  it.each([
    ["not a list", { devices: [] }, []],
    ["entries without an id", [{ name: "x" }, 7, { deviceId: "k", name: 3 }], [{ deviceId: "k", name: "k" }]],
  ])("takes a catalogue answer that is %s as far as it goes", async (_, answer, catalog) => {
    fake.on("list_sample_devices", () => answer);
    renderWithProviders(<FiltersHarness />);
    await flush();
    expect(filters.deviceCatalog).toEqual(catalog);
  });
});

describe("ChartFilterBar", () => {
  beforeEach(() => {
    fake.reset();
    fake.on("list_sample_devices", () => catalog3);
  });

  const openDevices = async () => {
    await act(async () => screen.getByRole("button", { name: /Filter/ }).click());
    return screen.getByRole("dialog", { name: "Device filter" });
  };

  it("device dialog: clearing disables OK, Cancel keeps the choice, unticking one stores the rest sorted", async () => {
    renderWithProviders(<FiltersHarness />);
    await flush();
    expect(screen.getByRole("button", { name: /Filter/ }).textContent).toContain("All (3)");
    let dialog = await openDevices();
    const ok = within(dialog).getByRole("button", { name: "OK" }) as HTMLButtonElement;
    await act(async () => within(dialog).getByRole("button", { name: "Clear" }).click());
    expect(ok.disabled).toBe(true);
    await act(async () => within(dialog).getByRole("button", { name: "Cancel" }).click());
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(filters.appliedDeviceIds).toBeNull();

    dialog = await openDevices();
    const boxes = within(dialog).getAllByRole("checkbox") as HTMLInputElement[];
    expect(boxes.map((b) => b.checked)).toEqual([true, true, true]);
    await act(async () => boxes[1]!.click());
    await act(async () => within(dialog).getByRole("button", { name: "OK" }).click());
    expect(filters.appliedDeviceIds).toEqual(["dev-b", "dev-c"]);
    expect(screen.getByRole("button", { name: /Filter/ }).textContent).toContain("2/3");

    // Escape does not close this dialog; the backdrop does.
    dialog = await openDevices();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog")).not.toBeNull();
    await act(async () => dialog.parentElement!.click());
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("device dialog: ticking every device stores all devices", async () => {
    renderWithProviders(<FiltersHarness />);
    await flush();
    act(() => filters.setAppliedDeviceIds(["dev-a"]));
    const dialog = await openDevices();
    await act(async () => within(dialog).getByRole("button", { name: "Select all" }).click());
    await act(async () => within(dialog).getByRole("button", { name: "OK" }).click());
    expect(filters.appliedDeviceIds).toBeNull();
  });

  it("calendar: one click and OK chooses that day; Escape drops a pending pick", async () => {
    renderWithProviders(<FiltersHarness />);
    await flush();
    act(() => filters.applyChartMetaFromSeries(ny(2024, 3, 8).getTime(), 4));
    const rangeButton = () => screen.getByRole("button", { name: /2024-03-12 — 2024-03-12/ });
    await act(async () => rangeButton().click());
    let dialog = screen.getByRole("dialog", { name: "Calendar range" });
    expect(dialog.querySelector(".export-daypicker.rdp-root")).not.toBeNull();
    // The days outside the offered run are disabled.
    expect((within(dialog).getByRole("button", { name: /March 7th/ }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => within(dialog).getByRole("button", { name: /March 10th/ }).click());
    await act(async () => within(dialog).getByRole("button", { name: "OK" }).click());
    expect([filters.rangeDayIdxFrom, filters.rangeDayIdxTo]).toEqual([2, 4]);

    await act(async () => screen.getByRole("button", { name: /2024-03-10 — 2024-03-12/ }).click());
    dialog = screen.getByRole("dialog", { name: "Calendar range" });
    await act(async () => within(dialog).getByRole("button", { name: /March 9th/ }).click());
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect([filters.rangeDayIdxFrom, filters.rangeDayIdxTo]).toEqual([2, 4]);
  });

  it("in Chinese the chart layout joins the days with ～ and the calendar starts weeks on Monday", async () => {
    renderWithProviders(
      <>
        <LocaleButton />
        <FiltersHarness />
      </>,
    );
    await flush();
    act(() => filters.applyChartMetaFromSeries(ny(2024, 5, 1).getTime(), 2));
    act(() => filters.setRangeDayIdxFrom(0));
    await act(async () => screen.getByRole("button", { name: "to-zh" }).click());
    const range = screen.getByRole("button", { name: /2024-05-01 ～ 2024-05-03/ });
    expect(screen.getByText("时间范围")).toBeTruthy();
    await act(async () => range.click());
    const dialog = screen.getByRole("dialog", { name: "日历范围" });
    const weekdays = [...dialog.querySelectorAll("th")].map((th) => th.textContent);
    expect(weekdays[0]).toMatch(/一/);
  });

  it("a disabled bar disables every control", async () => {
    function Disabled() {
      const f = useChartFilters(false, "");
      return <ChartFilterBar filters={f} presentation="chartPanel" disabled onShowZeroValuesChange={() => {}} />;
    }
    renderWithProviders(<Disabled />);
    await flush();
    for (const b of screen.getAllByRole("button")) expect((b as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole("checkbox") as HTMLInputElement).disabled).toBe(true);
  });
});

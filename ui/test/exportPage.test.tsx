// The export page: the command's arguments, the fallback CSV made from the device list, and
// the flow from the click to the message (one export at a time).
import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, screen } from "@testing-library/react";
import { useEffect } from "react";
import { fake, deferred } from "./fakeNative";
import { dialogText, flush, pressDialog, renderWithProviders } from "./render";
import {
  buildExportDevicesArgs,
  buildFallbackCsv,
  csvQuote,
  dayKeyOf,
  downloadCsvText,
  exportSelectionLabel,
  rowMatchesExportSelection,
  toExportFilter,
} from "../src/export/exportModel";
import { ExportPage } from "../src/export/ExportPage";
import { useChartFilters, type ChartFilters } from "../src/filters/useChartFilters";
import type { DeviceListRow } from "../src/collection/types";
import type { ExportSelection } from "../src/filters/filterModel";
import { pinTimeZone } from "./timeZone";

vi.mock("../src/native", async () => (await import("./fakeNative")).nativeMock);

pinTimeZone("Europe/London");

const d = (y: number, m: number, day: number) => new Date(y, m - 1, day);
const single: ExportSelection = { kind: "single", date: d(2024, 3, 31) };
const backwards: ExportSelection = { kind: "range", from: d(2024, 4, 2), to: d(2024, 3, 30) };

function row(id: string, updatedAt: string | null, extra: Partial<DeviceListRow> = {}): DeviceListRow {
  return {
    id,
    name: `Wheel ${id}`,
    incremental: 3,
    todayCount: 120,
    broadcastDateYyyymmdd: null,
    speed: 1.5,
    updatedAt,
    synced: false,
    initReady: true,
    rssi: -60,
    collect: true,
    live: true,
    ...extra,
  };
}

describe("arguments", () => {
  it.each([
    [{ kind: "all" } as ExportSelection, { kind: "all" }],
    [single, { kind: "single", date: "2024-03-31" }],
    [backwards, { kind: "range", from: "2024-03-30", to: "2024-04-02" }],
  ])("%j is sent as %j", (sel, filter) => {
    expect(toExportFilter(sel)).toEqual(filter);
  });

  it.each([
    [null, null],
    [[], null],
    [["dev-1"], ["dev-1"]],
  ])("applied ids %j are sent as %j", (applied, ids) => {
    expect(buildExportDevicesArgs(single, applied)).toEqual({ filter: { kind: "single", date: "2024-03-31" }, deviceIds: ids, mergeByHour: false });
  });

  it.each([
    [{ kind: "all" } as ExportSelection, "全部"],
    [single, "单日 · 2024-03-31"],
    [backwards, "2024-04-02 — 2024-03-30"],
  ])("label of %j", (sel, label) => {
    expect(exportSelectionLabel(sel)).toBe(label);
  });
});

describe("fallback rows and file", () => {
  it.each([
    ["2024-03-31 10:00:00", "2024-03-31"],
    ["  2024-03-31", "2024-03-31"],
    ["2024-3-31 10:00", null],
    ["—", null],
    ["", null],
    [null, null],
  ])("day of %j is %j", (text, key) => {
    expect(dayKeyOf(text)).toBe(key);
  });

  it.each([
    ["all takes rows without a time", row("a", null), { kind: "all" }, null, true],
    ["single, same day", row("a", "2024-03-31 23:59:59"), single, null, true],
    ["single, the day before", row("a", "2024-03-30 23:59:59"), single, null, false],
    ["single, no time", row("a", "—"), single, null, false],
    ["range, inside", row("a", "2024-04-01 08:00:00"), backwards, null, true],
    ["range, last day", row("a", "2024-04-02 08:00:00"), backwards, null, true],
    ["range, after", row("a", "2024-04-03 00:00:00"), backwards, null, false],
    ["another device", row("b", "2024-03-31 10:00:00"), single, ["a"], false],
    ["an empty device list means all", row("b", "2024-03-31 10:00:00"), single, [], true],
  ] as const)("%s", (_, r, sel, ids, takes) => {
    expect(rowMatchesExportSelection(r, sel as ExportSelection, ids as string[] | null)).toBe(takes);
  });

  it.each([
    ["plain", "plain"],
    ['say "hi"', '"say ""hi"""'],
    ["a,b", '"a,b"'],
    ["two\nlines", '"two\nlines"'],
    ["cr\r", '"cr\r"'],
    [null, ""],
  ])("quotes %j as %j", (field, text) => {
    expect(csvQuote(field)).toBe(text);
  });

  it("writes BOM, header, one line per row with clamped numbers, CR LF between lines", () => {
    const csv = buildFallbackCsv([
      row("a", "2024-03-31 10:00:00", { name: 'Attic, "big"', speed: 2 }),
      row("b", null, { incremental: -4, todayCount: NaN, speed: Infinity, name: "two\nlines" }),
    ]);
    expect(csv).toBe(
      "\uFEFF时间,设备名称,设备ID,增量圈数,当天圈数,速度\r\n" +
        '2024-03-31 10:00:00,"Attic, ""big""",a,3,120,2.00\r\n' +
        ',"two\nlines",b,0,0,0.00',
    );
  });

  it("downloads the text as a blob: link from the page itself and releases the address", async () => {
    const created: Blob[] = [];
    const createUrl = vi.spyOn(URL, "createObjectURL").mockImplementation((b) => {
      created.push(b as Blob);
      return "blob:corvalt://localhost/1234";
    });
    const revoke = vi.spyOn(URL, "revokeObjectURL").mockImplementation(() => {});
    const clicked: HTMLAnchorElement[] = [];
    const click = vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
      clicked.push(this);
      expect(this.isConnected).toBe(true);
    });
    const name = downloadCsvText("\uFEFFa,b", "day_ui", new Date(2024, 2, 31, 9, 5));
    expect(name).toBe("ble-collector-export_day_ui_2024-03-31_0905.csv");
    expect(clicked).toHaveLength(1);
    expect(clicked[0]!.download).toBe(name);
    expect(clicked[0]!.rel).toBe("noopener");
    expect(clicked[0]!.getAttribute("href")).toBe("blob:corvalt://localhost/1234");
    expect(clicked[0]!.isConnected).toBe(false);
    expect(revoke).toHaveBeenCalledWith("blob:corvalt://localhost/1234");
    expect(created[0]!.type).toBe("text/csv;charset=utf-8");
    expect([...new Uint8Array(await created[0]!.arrayBuffer())].slice(0, 3)).toEqual([0xef, 0xbb, 0xbf]);
    createUrl.mockRestore();
    revoke.mockRestore();
    click.mockRestore();
  });
});

let filters: ChartFilters;
function Page({ demo = false, ready = true, rows = [] as DeviceListRow[] }) {
  const f = useChartFilters(demo, "");
  useEffect(() => {
    filters = f;
  });
  return <ExportPage filters={f} useDemoDatabase={demo} demoDataReady={ready} rowsForFallbackCsv={rows} />;
}

const exportButton = () => screen.getByRole("button", { name: /^(Export|Exporting…)$/ }) as HTMLButtonElement;

describe("export flow", () => {
  let downloads: Array<{ name: string; text: string }>;
  beforeEach(() => {
    fake.reset();
    fake.on("list_sample_devices", () => [
      { deviceId: "a", name: "A" },
      { deviceId: "b", name: "B" },
    ]);
    downloads = [];
    vi.spyOn(URL, "createObjectURL").mockReturnValue("blob:corvalt://localhost/x");
    vi.spyOn(URL, "revokeObjectURL").mockImplementation(() => {});
    vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
      downloads.push({ name: this.download, text: "" });
    });
  });

  async function mount(props: Parameters<typeof Page>[0] = {}) {
    renderWithProviders(<Page {...props} />);
    await flush();
    act(() => filters.applyChartMetaFromSeries(new Date(2024, 2, 29).getTime(), 2));
  }

  it("sends the selection, the devices and the merge box; one export at a time; success names the path", async () => {
    const answer = deferred();
    fake.on("export_devices_save_as", () => answer.promise);
    await mount();
    act(() => filters.setAppliedDeviceIds(["b"]));
    await act(async () => screen.getByRole("checkbox").click());
    // Two clicks before the page has drawn its busy state: one export.
    await act(async () => {
      const b = exportButton();
      b.click();
      b.click();
    });
    expect(exportButton().textContent).toBe("Exporting…");
    expect(exportButton().disabled).toBe(true);
    expect(fake.callsOf("export_devices_save_as")).toEqual([
      { args: { filter: { kind: "single", date: "2024-03-31" }, deviceIds: ["b"], mergeByHour: true } },
    ]);
    await act(async () => answer.resolve("/home/u/ble-collector-export.csv"));
    await flush();
    expect(dialogText()).toBe("Exported successfully.\n/home/u/ble-collector-export.csv");
    expect(exportButton().textContent).toBe("Exporting…");
    await pressDialog("OK");
    expect(exportButton().textContent).toBe("Export");
    expect(exportButton().disabled).toBe(false);
  });

  it("a cancelled dialog shows nothing and frees the button at once", async () => {
    fake.on("export_devices_save_as", () => null);
    await mount();
    await act(async () => exportButton().click());
    await flush();
    expect(dialogText()).toBeNull();
    expect(exportButton().textContent).toBe("Export");
  });

  it("a failed live export downloads the matching list rows and quotes the native text", async () => {
    fake.on("export_devices_save_as", () => {
      throw "导出范围内暂无明细记录。";
    });
    await mount({
      rows: [row("a", "2024-03-31 10:00:00"), row("b", "2024-03-31 11:00:00"), row("c", "2024-03-30 11:00:00")],
    });
    let csv = "";
    vi.spyOn(window, "Blob").mockImplementation(function (parts: BlobPart[]) {
      csv = String(parts[0]);
      return { type: "text/csv;charset=utf-8" } as Blob;
    } as unknown as typeof Blob);
    await act(async () => exportButton().click());
    await flush();
    expect(downloads).toHaveLength(1);
    expect(downloads[0]!.name).toMatch(/^ble-collector-export_day_ui_\d{4}-\d{2}-\d{2}_\d{4}\.csv$/);
    expect(csv.split("\r\n")).toHaveLength(3);
    expect(csv).toContain("Wheel a");
    expect(csv).not.toContain("Wheel c");
    expect(dialogText()).toBe("Exported CSV from the current table instead. Offline or DB reason: 导出范围内暂无明细记录。");
    await pressDialog("OK");
    expect(exportButton().disabled).toBe(false);
  });

  it("a failed live export with no matching row says so with the range label", async () => {
    fake.on("export_devices_save_as", () => {
      throw "disk I/O error";
    });
    await mount({ rows: [row("a", "2024-03-29 10:00:00")] });
    act(() => filters.setRangeDayIdxFrom(1));
    await act(async () => exportButton().click());
    await flush();
    expect(downloads).toHaveLength(0);
    expect(dialogText()).toBe(
      "Could not export from database and no rows matched the selection «2024-03-30 — 2024-03-31». Details: disk I/O error",
    );
  });

  it("in the demo preview a failure is reported unchanged and nothing is downloaded", async () => {
    fake.on("demo_export_devices_save_as", () => {
      throw "演示库在所选导出范围内暂无记录。";
    });
    await mount({ demo: true, rows: [row("demo-device-1", "2024-03-31 10:00:00")] });
    await act(async () => exportButton().click());
    await flush();
    expect(fake.callsOf("export_devices_save_as")).toHaveLength(0);
    expect(downloads).toHaveLength(0);
    expect(dialogText()).toBe("Export failed: 演示库在所选导出范围内暂无记录。");
  });

  it("while the demo rows load, the bar, the box and the button are disabled", async () => {
    await mount({ demo: true, ready: false });
    for (const b of screen.getAllByRole("button")) expect((b as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole("checkbox") as HTMLInputElement).disabled).toBe(true);
    await act(async () => exportButton().click());
    expect(fake.callsOf("demo_export_devices_save_as")).toHaveLength(0);
  });

  it("is named for screen readers", async () => {
    await mount();
    expect(screen.getByRole("heading", { name: "Export" }).className).toContain("sr-only");
  });
});

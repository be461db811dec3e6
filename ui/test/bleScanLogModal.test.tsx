import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen } from "@testing-library/react";
import { fake } from "./fakeNative";
import { flush, renderWithProviders, withProviders } from "./render";
import BleScanLogModal from "../src/bleLog/BleScanLogModal";
import { HISTORY_STORAGE_KEY } from "../src/bleLog/history";
import { translate } from "../src/i18n/i18n";

vi.mock("../src/native", async () => (await import("./fakeNative")).nativeMock);

const ID = "00000000-0000-0000-0000-aabbccddeeff";
const OTHER = "00000000-0000-0000-0000-112233445566";
const pane = () => screen.getByTestId("ble-log-pane").textContent;
const band = () => screen.queryByTestId("ble-log-band")?.textContent ?? null;
const input = () => screen.getByRole("textbox", { name: "Device ID" }) as HTMLInputElement;

async function mount(scanActive = true) {
  const onClose = vi.fn();
  const view = renderWithProviders(<BleScanLogModal open onClose={onClose} scanActive={scanActive} />);
  await flush();
  return { onClose, view };
}

async function emit(payload: object) {
  await act(async () => fake.emit("ble-debug-log", payload));
}

beforeEach(() => fake.reset());

describe("BLE scan log window", () => {
  it("shows received entries as lines, bounded, with the two filters", async () => {
    await mount();
    expect(pane()).toBe(translate("en", "ble.waitIdle"));
    await emit({ iso: "2026-03-14 10:00:00", trace: "scan_start", id: "—", localName: null, rssi: null, detail: "已开始扫描 BLE。" });
    await emit({ iso: "2026-03-14 10:00:01", trace: "discovered", id: ID, localName: null, rssi: -70, detail: null });
    await emit({ iso: "2026-03-14 10:00:02", trace: "discovered", id: OTHER, localName: "Phone", rssi: -50, detail: null });
    expect(pane()!.split("\n")).toEqual([
      "[2026-03-14 10:00:00] scan_start     — — RSSI:— | 已开始扫描 BLE。",
      `[2026-03-14 10:00:01] discovered     ${ID} — RSSI:-70`,
      `[2026-03-14 10:00:02] discovered     ${OTHER} Phone RSSI:-50`,
    ]);

    await act(async () => screen.getByRole("checkbox", { name: "Filter devices" }).click());
    expect(pane()).toBe(translate("en", "ble.filteredEmpty"));
    await emit({ iso: "2026-03-14 10:00:03", trace: "mfg_data", id: ID, localName: null, rssi: -70, detail: "Tallo CID 0x07D7 | 类型=0x01" });
    expect(pane()!.split("\n")).toHaveLength(2);
    expect(pane()).toContain("discovered     " + ID);

    await act(async () => fireEvent.change(input(), { target: { value: "11:22" } }));
    expect(pane()).toBe(translate("en", "ble.filterDeviceIdEmpty", { id: "11:22" }));
    await act(async () => screen.getByRole("checkbox", { name: "Filter devices" }).click());
    expect(pane()).toBe(`[2026-03-14 10:00:02] discovered     ${OTHER} Phone RSSI:-50`);

    await act(async () => screen.getByRole("button", { name: "Clear log" }).click());
    expect(pane()).toBe(translate("en", "ble.waitIdle"));
    expect(input().value).toBe("11:22");
  });

  it("hints that collection has not started, and follows the flag live", async () => {
    const { view } = await mount(false);
    expect(band()).toBe(translate("en", "ble.hintNeedsScan"));
    expect(pane()).toBe(translate("en", "ble.preCollectHint"));
    view.rerender(withProviders(<BleScanLogModal open onClose={() => {}} scanActive />));
    expect(band()).toBeNull();
    expect(pane()).toBe(translate("en", "ble.waitIdle"));
  });

  it("shows a failed subscription in its band and stays usable", async () => {
    fake.refusedEvents.add("ble-debug-log");
    await mount(false);
    expect(band()).toBe(translate("en", "ble.alertListenFail", { error: "event ble-debug-log refused" }));
    fake.on("ble_get_connection_metrics", () => ({
      gattSampleCount: 0, initSampleCount: 0, avgResolveMs: 0, avgConnectMs: 0, avgDiscoverMs: 0,
      avgSetupMs: 0, avgGattTotalMs: 0, p95GattTotalMs: 0, avgInitTotalMs: null, discoverSkipRatePct: 0,
    }));
    await act(async () => screen.getByRole("button", { name: "Throughput" }).click());
    await flush();
    expect(screen.getByTestId("ble-log-metrics").textContent).toBe(translate("en", "ble.metricsNoSamples"));
  });

  it.each([
    ["a failure", () => { throw "state missing"; }, "Could not read stats: state missing"],
    ["a malformed answer", () => "nonsense", "Could not read stats: Error: unexpected answer of ble_get_connection_metrics"],
  ])("reports %s of the metrics command", async (_l, handler, text) => {
    fake.on("ble_get_connection_metrics", handler);
    await mount();
    await act(async () => screen.getByRole("button", { name: "Throughput" }).click());
    await flush();
    expect(screen.getByTestId("ble-log-metrics").textContent).toBe(text);
  });

  it.each([
    ["Escape", () => void fireEvent.keyDown(document.body, { key: "Escape" })],
    ["the backdrop", () => void fireEvent.mouseDown(screen.getByTestId("ble-log-backdrop"))],
    ["Close", () => screen.getByRole("button", { name: "Close" }).click()],
  ])("closes with %s", async (_l, press) => {
    const { onClose } = await mount();
    await act(async () => press());
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("does not close on a press inside the dialog", async () => {
    const { onClose } = await mount();
    fireEvent.mouseDown(screen.getByRole("dialog"));
    expect(onClose).not.toHaveBeenCalled();
  });

  it("ends its subscription when closed, also while it is still being set up", async () => {
    const { view } = await mount();
    expect(fake.listenerCount("ble-debug-log")).toBe(1);
    view.unmount();
    expect(fake.listenerCount("ble-debug-log")).toBe(0);

    const quick = renderWithProviders(<BleScanLogModal open onClose={() => {}} scanActive />);
    quick.unmount();
    await flush();
    expect(fake.listenerCount("ble-debug-log")).toBe(0);
  });

  it("drags by the header, and a new window starts centred", async () => {
    const { view } = await mount();
    const header = screen.getByTestId("ble-log-header");
    fireEvent.pointerDown(header, { clientX: 100, clientY: 100, pointerId: 1 });
    fireEvent.pointerMove(header, { clientX: 160, clientY: 70, pointerId: 1 });
    fireEvent.pointerUp(header, { clientX: 160, clientY: 70, pointerId: 1 });
    fireEvent.pointerMove(header, { clientX: 500, clientY: 500, pointerId: 1 });
    expect(screen.getByRole("dialog").style.transform).toBe("translate(60px, -30px)");
    view.unmount();
    await mount();
    expect(screen.getByRole("dialog").style.transform).toBe("translate(0px, 0px)");
  });
});

describe("device ID filter history", () => {
  it("commits on blur and Enter, offers the history and picks from it", async () => {
    await mount();
    expect(screen.queryByRole("button", { name: "Device ID history" })).toBeNull();
    await act(async () => {
      input().focus();
      fireEvent.change(input(), { target: { value: "  aa:bb  " } });
      fireEvent.blur(input());
    });
    expect(JSON.parse(localStorage.getItem(HISTORY_STORAGE_KEY)!)).toEqual(["aa:bb"]);
    await act(async () => {
      fireEvent.change(input(), { target: { value: "1122" } });
      fireEvent.keyDown(input(), { key: "Enter" });
    });
    expect(JSON.parse(localStorage.getItem(HISTORY_STORAGE_KEY)!)).toEqual(["1122", "aa:bb"]);

    await act(async () => fireEvent.change(input(), { target: { value: "" } }));
    await act(async () => screen.getByRole("button", { name: "Device ID history" }).click());
    const options = screen.getAllByRole("option").map((o) => o.textContent);
    expect(options).toEqual(["1122", "aa:bb"]);
    await act(async () => screen.getByRole("option", { name: "aa:bb" }).click());
    expect(input().value).toBe("aa:bb");
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(JSON.parse(localStorage.getItem(HISTORY_STORAGE_KEY)!)).toEqual(["aa:bb", "1122"]);
  });

  it("Escape with the list open closes only the list; a second Escape closes the window", async () => {
    localStorage.setItem(HISTORY_STORAGE_KEY, JSON.stringify(["aabb"]));
    const { onClose } = await mount();
    await act(async () => screen.getByRole("button", { name: "Device ID history" }).click());
    expect(screen.getByRole("listbox")).toBeTruthy();
    await act(async () => fireEvent.keyDown(input(), { key: "Escape" }));
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => fireEvent.keyDown(input(), { key: "Escape" }));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("removes entries, shows when none match, and clears all", async () => {
    localStorage.setItem(HISTORY_STORAGE_KEY, JSON.stringify(["AA:BB", "ccdd"]));
    await mount();
    await act(async () => screen.getByRole("button", { name: "Device ID history" }).click());
    await act(async () => screen.getByRole("button", { name: "Remove AA:BB from history" }).click());
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["ccdd"]);
    await act(async () => fireEvent.change(input(), { target: { value: "zz" } }));
    expect(screen.getByText("No matching history")).toBeTruthy();
    await act(async () => screen.getByRole("button", { name: "Clear all history" }).click());
    expect(localStorage.getItem(HISTORY_STORAGE_KEY)).toBe("[]");
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("shows Clear filter only for a non-blank filter", async () => {
    await mount();
    await act(async () => fireEvent.change(input(), { target: { value: "   " } }));
    expect(screen.queryByRole("button", { name: "Clear filter" })).toBeNull();
    await act(async () => fireEvent.change(input(), { target: { value: "ee" } }));
    await act(async () => screen.getByRole("button", { name: "Clear filter" }).click());
    expect(input().value).toBe("");
  });
});

import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen } from "@testing-library/react";
import { useEffect } from "react";
import { fake, deferred } from "./fakeNative";
import { dialogText, flush, pressDialog, renderWithProviders } from "./render";
import { useCollection, type CollectionState } from "../src/collection/useCollection";
import { CollectionPanel } from "../src/collection/CollectionPanel";
import { DeviceTable } from "../src/devices/DeviceTable";
import { useAppDialog } from "../src/shell/AppDialog";
import { translate } from "../src/i18n/i18n";

vi.mock("../src/native", async () => (await import("./fakeNative")).nativeMock);

let state: CollectionState;

/** The collection state with its panel and table, as the root component wires them. */
function Harness() {
  const { alert } = useAppDialog();
  const c = useCollection({ alert, demoLoadFailText: (error) => translate("en", "app.demoRowsLoadFail", { error }) });
  useEffect(() => {
    state = c;
  });
  return (
    <>
      <CollectionPanel
        collecting={c.collecting}
        intervalMin={c.intervalMin}
        onIntervalMinChange={c.setIntervalMin}
        demoPresentationMode={c.demoPresentationMode}
        demoHydrateBusy={c.demoHydrateBusy}
        onCollectionChange={c.setCollecting}
      />
      <DeviceTable
        rows={c.rowsShown}
        scanActive={c.collecting && !c.demoPresentationMode}
        demoPresentationMode={c.demoPresentationMode}
        onCollectChange={c.demoPresentationMode ? undefined : c.onCollectChange}
        onRemoveDevice={c.demoPresentationMode ? undefined : c.onRemoveDevice}
      />
    </>
  );
}

const demoRow = (n: number) => ({
  id: `demo-device-${n}`, name: `演示设备 #${n}`, incremental: 4, todayCount: 400, updatedAt: "2026-03-14 09:00:00", synced: false, speed: 4, rssi: -55,
});
const rowIds = () => [...document.querySelectorAll("tr[data-row-id]")].map((r) => r.getAttribute("data-row-id"));
const button = () => screen.getByRole("button", { name: /collection|Bluetooth|Working/ }) as HTMLButtonElement;

async function mount() {
  renderWithProviders(<Harness />);
  await flush();
}

beforeEach(() => {
  fake.reset();
  fake
    .on("get_device_table_rows", () => [{ id: "live-1", name: "Live", incremental: 1, todayCount: 10, updatedAt: "2026-03-14 08:00:00", synced: false, speed: 1 }])
    .on("list_hidden_device_ids", () => [])
    .on("demo_ensure_dataset", () => ({ created: true, rows: 10, devices: 2 }))
    .on("demo_get_device_table_rows", () => [demoRow(1), demoRow(2)]);
});

describe("demo presentation", () => {
  it("shows the demo rows while open and the live rows again after", async () => {
    await mount();
    expect(rowIds()).toEqual(["live-1"]);
    await act(async () => state.onToggleDemoPreview());
    await flush();
    expect(fake.calls.map((c) => c.cmd)).toEqual(expect.arrayContaining(["demo_ensure_dataset", "demo_get_device_table_rows"]));
    expect(rowIds()).toEqual(["demo-device-1", "demo-device-2"]);
    expect(state.demoDataReady).toBe(true);
    await act(async () => state.onToggleDemoPreview());
    await flush();
    expect(rowIds()).toEqual(["live-1"]);
  });

  it("stops a running collection and refuses start and interval changes", async () => {
    await mount();
    await act(async () => button().click());
    await flush();
    expect(state.collecting).toBe(true);
    await act(async () => state.onToggleDemoPreview());
    await flush();
    expect(fake.callsOf("ble_stop_scan").length).toBeGreaterThan(0);
    expect(state.collecting).toBe(false);

    await act(async () => button().click());
    await flush();
    expect(dialogText()).toBe(translate("en", "demo.blockedNotice"));
    await pressDialog("OK");
    await act(async () => {
      fireEvent.change(document.getElementById("interval-min")!, { target: { value: "7" } });
    });
    await flush();
    expect(dialogText()).toBe(translate("en", "demo.blockedNotice"));
    await pressDialog("OK");
    expect(state.intervalMin).toBe(1);
    expect(fake.callsOf("ble_check_adapter")).toHaveLength(1);

    // Closing the preview does not start collection again.
    await act(async () => state.onToggleDemoPreview());
    await flush();
    expect(state.collecting).toBe(false);
  });

  it("a failed demo load is reported, then the preview closes", async () => {
    fake.on("demo_ensure_dataset", () => {
      throw "无法解析本地子时（夏令时/边界）；请稍后重试。";
    });
    await mount();
    await act(async () => state.onToggleDemoPreview());
    await flush();
    expect(dialogText()).toBe(translate("en", "app.demoRowsLoadFail", { error: "无法解析本地子时（夏令时/边界）；请稍后重试。" }));
    expect(state.demoPreviewOpen).toBe(true);
    await pressDialog("OK");
    expect(state.demoPreviewOpen).toBe(false);
    expect(state.demoHydrateBusy).toBe(false);
    expect(rowIds()).toEqual(["live-1"]);
  });

  it("drops demo rows that arrive after the preview closed", async () => {
    const late = deferred<unknown>();
    fake.on("demo_get_device_table_rows", () => late.promise);
    await mount();
    await act(async () => state.onToggleDemoPreview());
    await flush();
    await act(async () => state.onToggleDemoPreview());
    await act(async () => late.resolve([demoRow(1)]));
    await flush();
    expect(state.demoRows).toEqual([]);
    expect(rowIds()).toEqual(["live-1"]);
  });

  it("ticks store nothing while the demo is shown", async () => {
    await mount();
    await act(async () => button().click());
    await flush();
    await act(async () => state.onToggleDemoPreview());
    await flush();
    // Collection stopped, so no device events arrive; a stray tick would need an advert.
    expect(fake.listenerCount("tallo-device")).toBe(0);
    expect(fake.callsOf("append_device_samples")).toEqual([]);
  });
});

describe("actions from the settings", () => {
  it("stop from settings stops the scan and the panel offers Start again", async () => {
    fake.on("ble_stop_scan", () => {
      throw "ignored";
    });
    await mount();
    await act(async () => button().click());
    await flush();
    expect(button().textContent).toBe("Stop collection");
    await act(async () => state.onStopCollecting());
    await flush();
    expect(button().textContent).toBe("Start collection");
    expect(dialogText()).toBeNull();
  });

  it("after a live clear the rows come back from the held adverts at the next tick", async () => {
    await mount();
    await act(async () => button().click());
    await flush();
    await act(async () => fake.emit("tallo-device", { id: "d1", name: "D1", incremental: 0, todayCount: 50, broadcastDateYyyymmdd: null, updatedAt: "", synced: false, initReady: true, rssi: -60 }));
    await flush();
    expect(rowIds()).toEqual(["live-1", "d1"]);
    await act(async () => state.onAfterLiveClear());
    expect(rowIds()).toEqual([]);
    await act(async () => fake.emit("tallo-device", { id: "d2", name: "D2", incremental: 0, todayCount: 5, broadcastDateYyyymmdd: null, updatedAt: "", synced: false, initReady: true, rssi: -60 }));
    await flush();
    expect(rowIds()).toEqual(["d1", "d2"]);
  });
});

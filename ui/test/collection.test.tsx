import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { StrictMode } from "react";
import { fake, deferred } from "./fakeNative";
import { dialogText, flush, pressDialog } from "./render";
import { I18nProvider, translate } from "../src/i18n/i18n";
import { AppDialogProvider } from "../src/shell/AppDialog";
import { AppRoot } from "../src/shell/AppRoot";
import { scanFailureKey } from "../src/collection/CollectionPanel";
import type { TalloDevicePayload } from "../src/collection/types";

vi.mock("../src/native", async () => (await import("./fakeNative")).nativeMock);
vi.mock("../src/chart/echarts", async () => (await import("./fakeECharts")).echartsMock);

const NO_ADAPTER = "未检测到蓝牙适配器。请确认电脑内置或外接了蓝牙硬件，并已在系统设置中开启蓝牙。";

function advert(id: string, todayCount: number, extra: Partial<TalloDevicePayload> = {}): TalloDevicePayload {
  return {
    id,
    name: `Wheel ${id}`,
    incremental: 0,
    todayCount,
    broadcastDateYyyymmdd: null,
    updatedAt: "2026-03-14 10:00:00",
    synced: false,
    initReady: true,
    rssi: -60,
    ...extra,
  };
}

async function mountApp() {
  render(
    <StrictMode>
      <I18nProvider>
        <AppDialogProvider>
          <AppRoot />
        </AppDialogProvider>
      </I18nProvider>
    </StrictMode>,
  );
  await flush();
}

const startButton = () => screen.getByRole("button", { name: /^(Start collection|Stop collection|Checking Bluetooth…|Working…)$/ });
const rowIds = () => [...document.querySelectorAll("tr[data-row-id]")].map((r) => r.getAttribute("data-row-id"));
const rowOf = (id: string) => document.querySelector(`tr[data-row-id="${id}"]`) as HTMLElement;
const cells = (id: string) => [...rowOf(id).querySelectorAll("td")].map((td) => td.textContent);

async function click(el: HTMLElement) {
  await act(async () => {
    el.click();
  });
  await flush();
}

async function startCollection() {
  await click(startButton());
  expect(startButton().textContent).toBe("Stop collection");
}

beforeEach(() => {
  fake.reset();
  fake.on("get_device_table_rows", () => []).on("list_hidden_device_ids", () => []);
  // The chart and its filters reload at every tick; here they find nothing stored.
  fake.on("get_live_chart_series", () => []).on("list_sample_devices", () => []);
});

afterEach(() => {
  vi.useRealTimers();
});

describe("start and stop", () => {
  it("probes the adapter, then starts the scan; stop stops it", async () => {
    await mountApp();
    await startCollection();
    expect(fake.calls.map((c) => c.cmd).filter((c) => c.startsWith("ble_"))).toEqual(["ble_check_adapter", "ble_start_scan"]);
    expect(screen.getByRole("status", { name: "Collecting" })).toBeTruthy();
    expect(fake.listenerCount("tallo-device")).toBe(1);

    await click(startButton());
    expect(startButton().textContent).toBe("Start collection");
    expect(fake.callsOf("ble_stop_scan")).toHaveLength(1);
    expect(fake.listenerCount("tallo-device")).toBe(0);
    expect(fake.listenerCount("device-name-updated")).toBe(0);
    expect(screen.queryByRole("status", { name: "Collecting" })).toBeNull();
  });

  it("shows a run that ended by itself as stopped", async () => {
    await mountApp();
    await startCollection();
    await act(async () => fake.emit("ble-scan-ended", null));
    await flush();
    expect(startButton().textContent).toBe("Start collection");
    expect(screen.queryByRole("status", { name: "Collecting" })).toBeNull();
    expect(fake.listenerCount("tallo-device")).toBe(0);
    expect(fake.callsOf("ble_stop_scan")).toHaveLength(0);

    // A new start works as before.
    await startCollection();
    expect(fake.callsOf("ble_start_scan")).toHaveLength(2);
  });

  it("reports a failed adapter probe with its text and stays busy until the message is dismissed", async () => {
    fake.on("ble_check_adapter", () => {
      throw NO_ADAPTER;
    });
    await mountApp();
    await click(startButton());
    expect(dialogText()).toBe(translate("en", "collect.alertBleCheckFail", { error: NO_ADAPTER }));
    expect(startButton().textContent).toBe("Checking Bluetooth…");
    expect((startButton() as HTMLButtonElement).disabled).toBe(true);
    expect(fake.callsOf("ble_start_scan")).toHaveLength(0);
    await pressDialog("OK");
    expect(startButton().textContent).toBe("Start collection");
    expect((startButton() as HTMLButtonElement).disabled).toBe(false);
  });

  it("reports an unreachable scan command as a window problem", async () => {
    fake.on("ble_start_scan", () => {
      throw "Command ble_start_scan not found";
    });
    await mountApp();
    await click(startButton());
    expect(dialogText()).toBe(translate("en", "collect.alertBleNeedsWindow", { error: "Command ble_start_scan not found" }));
    await pressDialog("OK");
    expect(startButton().textContent).toBe("Start collection");
  });

  it("keeps collecting when the stop fails, after telling the user", async () => {
    fake.on("ble_stop_scan", () => {
      throw "bus gone";
    });
    await mountApp();
    await startCollection();
    await click(startButton());
    expect(startButton().textContent).toBe("Working…");
    expect(dialogText()).toBe(translate("en", "collect.alertBleNeedsWindow", { error: "bus gone" }));
    await pressDialog("OK");
    expect(startButton().textContent).toBe("Stop collection");
  });

  it.each([
    [true, NO_ADAPTER, "collect.alertBleCheckFail"],
    [true, "", "collect.alertBleNeedsWindow"],
    [true, "invalid args `x` for command `ble_start_scan`", "collect.alertBleNeedsWindow"],
    [true, "native bridge unavailable outside the application window: ble_stop_scan", "collect.alertBleNeedsWindow"],
    [false, NO_ADAPTER, "collect.alertBleNeedsWindow"],
  ])("starting=%s with %j reports %s", (starting, text, key) => {
    expect(scanFailureKey(starting, text)).toBe(key);
  });
});

describe("device events during a run", () => {
  it("a first advert adds the row at once and stores a sample with increment 0", async () => {
    await mountApp();
    await startCollection();
    await act(async () => fake.emit("tallo-device", advert("dev-b", 120)));
    await flush();
    expect(rowIds()).toEqual(["dev-b"]);
    const samples = fake.callsOf("append_device_samples");
    expect(samples).toHaveLength(1);
    expect(samples[0].samples).toEqual([
      expect.objectContaining({ deviceId: "dev-b", incremental: 0, todayCount: 120, speed: 0, synced: false }),
    ]);
    expect((samples[0].samples as Array<{ recordedAt: string }>)[0].recordedAt).toMatch(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);

    // A later advert of a shown device updates it in place and stores nothing until the tick.
    await act(async () => fake.emit("tallo-device", advert("dev-b", 150, { name: "Renamed", rssi: -80 })));
    await flush();
    expect(fake.callsOf("append_device_samples")).toHaveLength(1);
    expect(cells("dev-b")[1]).toContain("Renamed");
    expect(cells("dev-b")[4]).toBe("120");

    // A second device's first advert is a full tick for every collected live row.
    await act(async () => fake.emit("tallo-device", advert("dev-a", 7)));
    await flush();
    expect(rowIds()).toEqual(["dev-b", "dev-a"]);
    const second = fake.callsOf("append_device_samples")[1].samples as Array<{ deviceId: string; incremental: number }>;
    expect(second.map((s) => [s.deviceId, s.incremental])).toEqual([
      ["dev-b", 30],
      ["dev-a", 0],
    ]);
  });

  it("shows names from the name and init events", async () => {
    await mountApp();
    await startCollection();
    await act(async () => fake.emit("tallo-device", advert("d1", 1, { initReady: false })));
    await flush();
    expect(cells("d1")[7]).toBe("Pending");
    await act(async () => fake.emit("device-init-ready", { deviceId: "d1", name: "" }));
    await flush();
    expect(cells("d1")[7]).toBe("Ready");
    expect(cells("d1")[1]).toContain("Wheel d1");
    await act(async () => fake.emit("device-name-updated", { deviceId: "d1", name: "Hammy" }));
    await flush();
    expect(cells("d1")[1]).toContain("Hammy");
  });

  it("drops malformed device events", async () => {
    await mountApp();
    await startCollection();
    await act(async () => {
      fake.emit("tallo-device", null);
      fake.emit("tallo-device", { name: "no id" });
      fake.emit("device-name-updated", 42);
    });
    await flush();
    expect(rowIds()).toEqual([]);
  });

  it("counts laps at the timed tick, dividing by the interval", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout", "Date"] });
    vi.setSystemTime(new Date(2026, 2, 14, 10, 0, 0));
    await mountApp();
    await act(async () => {
      fireEvent.change(document.getElementById("interval-min")!, { target: { value: "2.5" } });
    });
    await startCollection();
    await act(async () => fake.emit("tallo-device", advert("d", 100, { broadcastDateYyyymmdd: 20260314 })));
    await flush();
    await act(async () => fake.emit("tallo-device", advert("d", 145, { broadcastDateYyyymmdd: 20260314 })));
    await act(async () => {
      vi.advanceTimersByTime(149_000);
    });
    expect(fake.callsOf("append_device_samples")).toHaveLength(1);
    await act(async () => {
      vi.advanceTimersByTime(1_000);
    });
    await flush();
    const calls = fake.callsOf("append_device_samples");
    expect(calls).toHaveLength(2);
    expect(calls[1].samples).toEqual([
      { deviceId: "d", incremental: 45, todayCount: 145, synced: false, speed: 18, recordedAt: "2026-03-14 10:02:30" },
    ]);
    expect(cells("d")[5]).toBe("18.0\u202Flaps/min");
  });

  it("restarts the period when the interval changes during a run", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout"] });
    await mountApp();
    await act(async () => {
      fireEvent.change(document.getElementById("interval-min")!, { target: { value: "5" } });
    });
    await startCollection();
    await act(async () => fake.emit("tallo-device", advert("d", 1)));
    await flush();
    await act(async () => {
      vi.advanceTimersByTime(180_000);
    });
    await act(async () => {
      fireEvent.change(document.getElementById("interval-min")!, { target: { value: "1" } });
    });
    await act(async () => {
      vi.advanceTimersByTime(59_000);
    });
    expect(fake.callsOf("append_device_samples")).toHaveLength(1);
    await act(async () => {
      vi.advanceTimersByTime(1_000);
    });
    expect(fake.callsOf("append_device_samples")).toHaveLength(2);
  });
});

describe("interval field", () => {
  it.each([
    // typed, shown afterwards
    ["", "1"],
    ["0", "1"],
    ["-3", "1"],
    ["2.5", "2.5"],
    ["12", "12"],
  ])("typing %j leaves the field showing the interval in effect, %j", async (typed, shown) => {
    await mountApp();
    const field = document.getElementById("interval-min") as HTMLInputElement;
    await act(async () => {
      fireEvent.change(field, { target: { value: "7" } });
    });
    await act(async () => {
      fireEvent.change(field, { target: { value: typed } });
    });
    expect(field.value).toBe(shown);
  });
});

describe("stored and hidden devices", () => {
  it("loads stored rows offline at start and brings them online when heard", async () => {
    fake.on("get_device_table_rows", () => [
      { id: "s1", name: "Stored one", incremental: 3, todayCount: 40, updatedAt: "2026-03-13 21:00:00", synced: true, speed: 1.5 },
    ]);
    await mountApp();
    expect(rowIds()).toEqual(["s1"]);
    expect(cells("s1")[7]).toBe("Offline");
    expect(rowOf("s1").getAttribute("title")).toBe("Waiting for broadcast data from this device");
    expect(screen.getByTestId("device-count-badge").textContent).toBe("Total 1 · online 0 · offline 1");

    await startCollection();
    await act(async () => fake.emit("tallo-device", advert("s1", 44)));
    await flush();
    expect(cells("s1")[7]).toBe("Ready");
    expect(screen.getByTestId("device-count-badge").textContent).toBe("Total 1 · online 1 · offline 0");
  });

  it("a hidden device that advertises leaves the hidden list and shows up", async () => {
    fake.on("list_hidden_device_ids", () => ["gone"]);
    await mountApp();
    await startCollection();
    await act(async () => fake.emit("tallo-device", advert("gone", 5)));
    await flush();
    expect(fake.callsOf("unhide_device_from_list")).toEqual([{ deviceId: "gone" }]);
    expect(rowIds()).toEqual(["gone"]);
  });

  it("removal asks first, hides the device and keeps it out until it advertises again", async () => {
    await mountApp();
    await startCollection();
    await act(async () => {
      fake.emit("tallo-device", advert("r1", 5));
    });
    await flush();
    await act(async () => {
      fake.emit("tallo-device", advert("r2", 5));
    });
    await flush();
    await click(within(rowOf("r1")).getByRole("button", { name: "Remove Wheel r1 from list" }));
    expect(dialogText()).toBe('Remove "Wheel r1" from the device list?\n\nHistorical sample data in the database will be kept.');
    await pressDialog("Cancel");
    expect(rowIds()).toEqual(["r1", "r2"]);

    await click(within(rowOf("r1")).getByRole("button", { name: "Remove Wheel r1 from list" }));
    await pressDialog("Remove");
    expect(rowIds()).toEqual(["r2"]);
    expect(fake.callsOf("hide_device_from_list")).toEqual([{ deviceId: "r1" }]);

    // The next tick (brought by another new device) does not bring r1 back.
    await act(async () => fake.emit("tallo-device", advert("r3", 5)));
    await flush();
    expect(rowIds()).toEqual(["r2", "r3"]);

    await act(async () => fake.emit("tallo-device", advert("r1", 9)));
    await flush();
    expect(rowIds()).toEqual(["r2", "r3", "r1"]);
    expect(fake.callsOf("unhide_device_from_list")).toEqual([{ deviceId: "r1" }]);
  });

  it("collect switched off stores nothing for that device", async () => {
    await mountApp();
    await startCollection();
    await act(async () => fake.emit("tallo-device", advert("c1", 5)));
    await flush();
    await click(within(rowOf("c1")).getByRole("checkbox"));
    expect(within(rowOf("c1")).getByRole("checkbox").getAttribute("aria-checked")).toBe("false");
    await act(async () => fake.emit("tallo-device", advert("c2", 5)));
    await flush();
    const last = fake.callsOf("append_device_samples").at(-1)!.samples as Array<{ deviceId: string }>;
    expect(last.map((s) => s.deviceId)).toEqual(["c2"]);
  });

  it("a failed load of the stored rows leaves the list empty and the page working", async () => {
    fake.on("get_device_table_rows", () => {
      throw "database is locked";
    });
    await mountApp();
    expect(rowIds()).toEqual([]);
    expect(screen.getByText("No devices yet")).toBeTruthy();
  });

  it("loads nothing outside the application window", async () => {
    fake.inside = false;
    const gate = deferred();
    fake.on("get_device_table_rows", () => gate.promise);
    await mountApp();
    expect(fake.callsOf("get_device_table_rows")).toHaveLength(0);
  });
});

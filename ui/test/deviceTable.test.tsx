import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, within } from "@testing-library/react";
import { fake, deferred } from "./fakeNative";
import { dialogText, flush, pressDialog, renderWithProviders, withProviders } from "./render";
import { DeviceTable, type DeviceTableProps } from "../src/devices/DeviceTable";
import type { DeviceListRow } from "../src/collection/types";
import { translate } from "../src/i18n/i18n";

vi.mock("../src/native", async () => (await import("./fakeNative")).nativeMock);

function row(id: string, extra: Partial<DeviceListRow> = {}): DeviceListRow {
  return {
    id,
    name: `Wheel ${id}`,
    incremental: 3,
    todayCount: 30,
    broadcastDateYyyymmdd: null,
    speed: 2.25,
    updatedAt: "2026-03-14 10:00:00",
    synced: false,
    initReady: true,
    rssi: -70,
    collect: true,
    live: true,
    ...extra,
  };
}

const rowOf = (id: string) => document.querySelector(`tr[data-row-id="${id}"]`) as HTMLElement;
const led = (id: string) => rowOf(id).querySelectorAll("td")[8].querySelector("button") as HTMLButtonElement;
const sync = (id: string) => rowOf(id).querySelectorAll("td")[9].querySelector("button") as HTMLButtonElement;
const rename = (id: string) => rowOf(id).querySelectorAll("td")[1].querySelector("button") as HTMLButtonElement;
const remove = (id: string) => rowOf(id).querySelectorAll("td")[10].querySelector("button") as HTMLButtonElement;
const footer = () => screen.getByRole("button", { name: "BLE scan log (debug)" }) as HTMLButtonElement;

async function click(el: HTMLElement) {
  await act(async () => {
    el.click();
  });
  await flush();
}

function mount(props: Partial<DeviceTableProps> = {}) {
  const all: DeviceTableProps = {
    rows: [row("a"), row("b")],
    scanActive: true,
    onCollectChange: vi.fn(),
    onRemoveDevice: vi.fn(async () => {}),
    ...props,
  };
  const view = renderWithProviders(<DeviceTable {...all} />);
  return { ...view, props: all };
}

beforeEach(() => fake.reset());

describe("what a row shows", () => {
  it("shows numbers, speed, time and signal as text", () => {
    mount({ rows: [row("a", { incremental: 9, todayCount: 120, speed: 2.25, rssi: -62 }), row("b", { rssi: null, speed: Number.NaN, updatedAt: null })] });
    const a = [...rowOf("a").querySelectorAll("td")].map((td) => td.textContent);
    expect(a.slice(2, 8)).toEqual(["-62\u202FdBm", "9", "120", "2.3\u202Flaps/min", "2026-03-14 10:00:00", "Ready"]);
    const b = [...rowOf("b").querySelectorAll("td")].map((td) => td.textContent);
    expect(b[2]).toBe("—");
    expect(b[5]).toBe("—");
    expect(b[6]).toBe("—");
    expect(rowOf("b").querySelector("[title='No RSSI reading'] svg")?.getAttribute("data-tier")).toBe("poor");
    expect(rowOf("a").querySelector("[title='RSSI -62 dBm (≥ -62 strong)']")).not.toBeNull();
    // The name column is allowed up to 220 px before the name is cut.
    expect(rowOf("a").querySelectorAll("td")[1].className).toContain("max-w-[220px]");
  });

  it("with no rows shows one spanning line and a zero badge", () => {
    mount({ rows: [] });
    expect(screen.getByText("No devices yet").getAttribute("colspan")).toBe("11");
    expect(screen.getByTestId("device-count-badge").textContent).toBe("Total 0 · online 0 · offline 0");
  });

  it("renders hostile names as text", () => {
    const evil = '<img src=x onerror="window.__pwned=1">';
    mount({ rows: [row("x", { name: evil })] });
    expect(rowOf("x").querySelector("img")).toBeNull();
    expect(within(rowOf("x")).getByTestId("device-name").textContent).toBe(evil);
  });

  it.each([
    ["offline", { live: false }, { collect: true, rename: true, led: true, sync: true, remove: false }, "Offline"],
    ["live, not initialised", { initReady: false }, { collect: false, rename: true, led: true, sync: true, remove: false }, "Pending"],
    ["live and initialised", {}, { collect: false, rename: false, led: false, sync: false, remove: false }, "Ready"],
  ])("%s row: enabled controls and badge", (_l, extra, disabled, badge) => {
    mount({ rows: [row("a", extra)] });
    expect({
      collect: (within(rowOf("a")).getByRole("checkbox") as HTMLButtonElement).disabled,
      rename: rename("a").disabled,
      led: led("a").disabled,
      sync: sync("a").disabled,
      remove: remove("a").disabled,
    }).toEqual(disabled);
    expect(rowOf("a").querySelectorAll("td")[7].textContent).toBe(badge);
  });

  it("in the demo preview only the footer is enabled, and it answers with the demo notice", async () => {
    mount({ rows: [row("a")], demoPresentationMode: true, onCollectChange: undefined, onRemoveDevice: undefined });
    const buttons = [...rowOf("a").querySelectorAll("button")] as HTMLButtonElement[];
    expect(buttons.every((b) => b.disabled)).toBe(true);
    expect(screen.getByText("Demo (not live BLE)")).toBeTruthy();
    await click(footer());
    expect(dialogText()).toBe(translate("en", "demo.blockedNotice"));
    expect(screen.queryByText("BLE scan log")).toBeNull();
  });
});

describe("guards", () => {
  it.each([
    ["rename", "devices.needScanShort"],
    ["led", "devices.needScanFlash"],
    ["sync", "devices.needScanSync"],
  ] as const)("%s after collection stopped asks to start it and sends nothing", async (action, key) => {
    mount({ scanActive: false });
    if (action === "rename") {
      await click(rename("a"));
      await click(screen.getByRole("button", { name: "Save" }));
    } else {
      await click(action === "led" ? led("a") : sync("a"));
    }
    expect(dialogText()).toBe(translate("en", key));
    expect(fake.calls).toEqual([]);
  });
});

describe("LED flash", () => {
  it("locks every action button while in flight, animates from the event and settles", async () => {
    const connected = deferred<boolean>();
    const flashed = deferred<string>();
    fake.on("ble_is_device_connected", () => connected.promise).on("ble_flash_device_led", () => flashed.promise);
    mount();
    await click(led("a"));
    expect(fake.callsOf("ble_is_device_connected")).toEqual([{ deviceId: "a" }]);
    for (const id of ["a", "b"]) {
      expect([rename(id).disabled, led(id).disabled, sync(id).disabled, remove(id).disabled]).toEqual([true, true, true, true]);
      expect((within(rowOf(id)).getByRole("checkbox") as HTMLButtonElement).disabled).toBe(false);
    }
    expect(footer().disabled).toBe(true);
    expect(led("a").getAttribute("aria-busy")).toBe("true");
    expect(led("a").getAttribute("title")).toBe("Connecting…");

    await act(async () => connected.resolve(false));
    await flush();
    expect(screen.getByText("Connecting…", { selector: "span" })).toBeTruthy();

    await act(async () => fake.emit("flash-led-started", { deviceId: "a" }));
    await flush();
    expect(screen.queryByText("Connecting…", { selector: "span" })).toBeNull();
    expect(led("a").querySelector("svg")?.getAttribute("class")).toContain("animate-flash-led");
    expect(led("a").getAttribute("aria-label")).toBe("Flashing LED Wheel a");

    await act(async () => flashed.resolve("闪灯完成：flashledOK"));
    await flush();
    expect(led("a").querySelector("svg")?.getAttribute("class") ?? "").not.toContain("animate-flash-led");
    expect(led("a").disabled).toBe(false);
    expect(footer().disabled).toBe(false);
    expect(dialogText()).toBeNull();
  });

  it("shows no connecting notice for a device that is already connected", async () => {
    const flashed = deferred<string>();
    fake.on("ble_is_device_connected", () => true).on("ble_flash_device_led", () => flashed.promise);
    mount();
    await click(led("a"));
    expect(screen.queryByRole("status")).toBeNull();
    await act(async () => flashed.resolve("ok"));
    await flush();
  });

  it.each([
    ["reply time-out is dropped silently", "等待设备应答超时：20 秒内未收到 flashledOK。", false],
    ["english time-out is dropped silently", "Operation Timed Out", false],
    ["other failures are reported", "写入命令失败：io", true],
  ])("%s", async (_l, error, reported) => {
    fake.on("ble_is_device_connected", () => true).on("ble_flash_device_led", () => {
      throw error;
    });
    mount();
    await click(led("a"));
    expect(dialogText()).toBe(reported ? `Flash failed: ${error}` : null);
    if (reported) {
      // Still locked until the message is dismissed.
      expect(led("b").disabled).toBe(true);
      await pressDialog("OK");
    }
    expect(led("b").disabled).toBe(false);
  });

  it("a failed connection check ends the action before the flash command", async () => {
    fake.on("ble_is_device_connected", () => {
      throw "尚未初始化蓝牙适配器。";
    });
    mount();
    await click(led("a"));
    expect(dialogText()).toBe("Flash failed: 尚未初始化蓝牙适配器。");
    expect(fake.callsOf("ble_flash_device_led")).toEqual([]);
    await pressDialog("OK");
  });
});

describe("rename", () => {
  async function openEditor(id: string, text: string) {
    await click(rename(id));
    const field = screen.getByRole("textbox", { name: `Edit device name ${id}` });
    await act(async () => {
      fireEvent.change(field, { target: { value: text } });
    });
    return field;
  }

  it.each([
    ["   ", "Device name cannot be empty"],
    ["a/b", 'Device name cannot contain "/"'],
    ["abcdefghijklm", "Name may be up to 12 characters"],
  ])("refuses %j with its message and keeps the draft", async (text, message) => {
    mount();
    await openEditor("a", text);
    await click(screen.getByRole("button", { name: "Save" }));
    expect(dialogText()).toBe(message);
    expect(fake.callsOf("ble_set_device_name")).toEqual([]);
    await pressDialog("OK");
    expect((screen.getByRole("textbox") as HTMLInputElement).value).toBe(text);
  });

  it("sends the trimmed name on Enter and closes the editor on success", async () => {
    const answer = deferred<null>();
    fake.on("ble_set_device_name", () => answer.promise);
    mount();
    const field = await openEditor("a", "  Hammy  ");
    await act(async () => {
      fireEvent.keyDown(field, { key: "Enter" });
    });
    await flush();
    expect(fake.callsOf("ble_set_device_name")).toEqual([{ deviceId: "a", name: "Hammy" }]);
    expect(screen.getByRole("button", { name: "Saving…" })).toBeTruthy();
    expect(led("b").disabled).toBe(true);
    await act(async () => answer.resolve(null));
    await flush();
    expect(screen.queryByRole("textbox")).toBeNull();
    expect(led("b").disabled).toBe(false);
  });

  it("Enter or Escape that only ends a text composition neither saves nor closes", async () => {
    mount();
    const field = await openEditor("a", "jiandao");
    await act(async () => {
      fireEvent.keyDown(field, { key: "Enter", isComposing: true });
      fireEvent.keyDown(field, { key: "Escape", isComposing: true });
      fireEvent.keyDown(field, { key: "Enter", keyCode: 229 });
    });
    await flush();
    expect(fake.callsOf("ble_set_device_name")).toEqual([]);
    expect((screen.getByRole("textbox") as HTMLInputElement).value).toBe("jiandao");
  });

  it("keeps the editor open with the draft when the device refuses", async () => {
    fake.on("ble_set_device_name", () => {
      throw "等待设备应答超时：12 秒内未收到 SetNameOK。";
    });
    mount();
    await openEditor("a", "Hammy");
    await click(screen.getByRole("button", { name: "Save" }));
    expect(dialogText()).toBe("Rename failed: 等待设备应答超时：12 秒内未收到 SetNameOK。");
    await pressDialog("OK");
    expect((screen.getByRole("textbox") as HTMLInputElement).value).toBe("Hammy");
  });

  it("an editor opened before a flash can still be saved during it", async () => {
    const flashed = deferred<string>();
    fake.on("ble_is_device_connected", () => true).on("ble_flash_device_led", () => flashed.promise);
    mount();
    await openEditor("a", "New");
    await click(led("b"));
    expect((screen.getByRole("button", { name: "Save" }) as HTMLButtonElement).disabled).toBe(false);
    await click(screen.getByRole("button", { name: "Save" }));
    expect(fake.callsOf("ble_set_device_name")).toEqual([{ deviceId: "a", name: "New" }]);
    await act(async () => flashed.resolve("ok"));
    await flush();
  });

  it("removing the row being edited closes its editor without saving", async () => {
    const { props } = mount();
    await openEditor("a", "Draft");
    await click(remove("a"));
    await pressDialog("Remove");
    expect(props.onRemoveDevice).toHaveBeenCalledWith("a");
    expect(screen.queryByRole("textbox")).toBeNull();
    expect(fake.callsOf("ble_set_device_name")).toEqual([]);
  });

  it("a removal whose callback fails leaves the table working and says nothing", async () => {
    const failing = vi.fn(async () => {
      throw new Error("storage gone");
    });
    mount({ onRemoveDevice: failing });
    await click(remove("a"));
    await pressDialog("Remove");
    expect(failing).toHaveBeenCalledWith("a");
    expect(dialogText()).toBeNull();
    expect(remove("b").disabled).toBe(false);
  });
});

describe("time sync", () => {
  it("shows the success notice for 2.5 s from its opening, whatever redraws happen", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      fake.on("ble_sync_device_time", () => "");
      const view = mount();
      await click(sync("a"));
      expect(fake.callsOf("ble_sync_device_time")).toEqual([{ deviceId: "a" }]);
      expect(screen.getByRole("status")).toBeTruthy();
      for (let i = 0; i < 4; i++) {
        await act(async () => {
          vi.advanceTimersByTime(600);
        });
        view.rerender(withProviders(<DeviceTable {...view.props} rows={[row("a", { todayCount: 31 + i }), row("b")]} />));
      }
      expect(screen.getByRole("status")).toBeTruthy();
      await act(async () => {
        vi.advanceTimersByTime(100);
      });
      expect(screen.queryByRole("status")).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it("reports a failed sync, time-outs included, and stays busy until dismissed", async () => {
    fake.on("ble_sync_device_time", () => {
      throw "等待设备应答超时：12 秒内未收到 SetDateOK。";
    });
    mount();
    await click(sync("a"));
    expect(dialogText()).toBe("Time sync failed: 等待设备应答超时：12 秒内未收到 SetDateOK。");
    expect(sync("a").textContent).toBe("Working…");
    await pressDialog("OK");
    expect(sync("a").textContent).toBe("Sync time");
  });
});

describe("log window", () => {
  it("opens from the footer and closes again", async () => {
    mount();
    await click(footer());
    expect(await screen.findByRole("dialog", { name: "BLE scan log" }, { timeout: 5000 })).toBeTruthy();
    await click(screen.getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(fake.listenerCount("ble-debug-log")).toBe(0);
  });
});

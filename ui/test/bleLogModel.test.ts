import { describe, expect, it } from "vitest";
import {
  appendEntry,
  asLogEntry,
  formatLogLine,
  isOwnDeviceEntry,
  matchesDeviceIdFilter,
  normalizeDeviceId,
  ownDeviceIds,
  paneContent,
  visibleEntries,
  type BleDebugLogEntry,
} from "../src/bleLog/logModel";
import {
  addToDeviceIdHistory,
  clearDeviceIdHistory,
  HISTORY_STORAGE_KEY,
  loadDeviceIdHistory,
  removeFromDeviceIdHistory,
} from "../src/bleLog/history";
import { formatConnectionMetrics, type BleConnectionMetricsReport } from "../src/bleLog/metrics";
import { translate } from "../src/i18n/i18n";

const ID_A = "00000000-0000-0000-0000-aabbccddeeff";
const ID_B = "00000000-0000-0000-0000-112233445566";

function entry(over: Partial<BleDebugLogEntry> = {}): BleDebugLogEntry {
  return { iso: "2026-03-14 10:00:00", trace: "discovered", id: ID_A, localName: null, rssi: null, detail: null, ...over };
}

describe("log line", () => {
  it.each([
    [
      "peripheral with nothing known",
      entry(),
      `[2026-03-14 10:00:00] discovered     ${ID_A} — RSSI:—`,
    ],
    [
      "name, signal and detail",
      entry({ trace: "mfg_data", localName: "TalloDavoduz01", rssi: -67, detail: "Tallo CID 0x07D7 | 类型=0x01" }),
      `[2026-03-14 10:00:00] mfg_data       ${ID_A} TalloDavoduz01 RSSI:-67 | Tallo CID 0x07D7 | 类型=0x01`,
    ],
    ["blank detail adds nothing", entry({ id: "—", trace: "scan_start", detail: "   " }), "[2026-03-14 10:00:00] scan_start     — — RSSI:—"],
    ["detail kept with its blanks", entry({ detail: "  x " }), `[2026-03-14 10:00:00] discovered     ${ID_A} — RSSI:— |   x `],
    ["14-character kind gets one blank", entry({ trace: "scan_stop_req!" }), `[2026-03-14 10:00:00] scan_stop_req! ${ID_A} — RSSI:—`],
    ["longer kind is not cut", entry({ trace: "a_very_long_trace_kind" }), `[2026-03-14 10:00:00] a_very_long_trace_kind ${ID_A} — RSSI:—`],
    ["rssi 0 is a value", entry({ rssi: 0 }), `[2026-03-14 10:00:00] discovered     ${ID_A} — RSSI:0`],
  ])("%s", (_l, e, line) => expect(formatLogLine(e)).toBe(line));

  it("reads payloads defensively", () => {
    expect(asLogEntry(null)).toBeNull();
    expect(asLogEntry({ iso: 1, trace: "x", id: 5, localName: 3, rssi: "x", detail: {} })).toEqual({
      iso: "", trace: "x", id: "—", localName: null, rssi: null, detail: null,
    });
  });
});

describe("buffer", () => {
  it("keeps the newest 2,500 entries", () => {
    let b: BleDebugLogEntry[] = [];
    for (let i = 1; i <= 2500; i++) b = appendEntry(b, entry({ iso: String(i) }));
    expect(b).toHaveLength(2500);
    expect(b[0].iso).toBe("1");
    b = appendEntry(b, entry({ iso: "2501" }));
    expect(b).toHaveLength(2500);
    expect(b[0].iso).toBe("2");
    expect(b[2499].iso).toBe("2501");
  });

  it("never changes the previous buffer", () => {
    const b = [entry()];
    appendEntry(b, entry({ iso: "x" }));
    expect(b).toHaveLength(1);
  });
});

describe("our counters", () => {
  it.each([
    ["name prefix", entry({ localName: "TalloDavoduz7" }), true],
    ["name prefix is case-sensitive", entry({ localName: "tallodavoduz7" }), false],
    ["counter manufacturer data", entry({ trace: "mfg_data", detail: "Tallo CID 0x07D7 | 载荷过短 (3 bytes)" }), true],
    ["company number in any case", entry({ trace: "mfg_data", detail: "cid 0x07d7" }), true],
    ["other company", entry({ trace: "mfg_data", detail: "mfg CID 0x004C (23 bytes, 非 Tallo)" }), false],
    ["company number outside mfg_data", entry({ trace: "updated", detail: "0x07D7" }), false],
  ])("%s", (_l, e, own) => expect(isOwnDeviceEntry(e)).toBe(own));

  it("shows every line of a device once any buffered line identifies it", () => {
    const scan = entry({ id: "—", trace: "scan_start", localName: "TalloDavoduz" });
    const d1 = entry({ trace: "discovered" });
    const u1 = entry({ trace: "updated" });
    const other = entry({ id: ID_B, trace: "mfg_data", detail: "mfg CID 0x004C (2 bytes, 非 Tallo)" });
    const before = [scan, d1, u1, other];
    expect(visibleEntries(before, true, "")).toEqual([]);
    const mfg = entry({ trace: "mfg_data", detail: "Tallo CID 0x07D7 | x" });
    const after = [...before, mfg];
    expect(ownDeviceIds(after)).toEqual(new Set([ID_A]));
    expect(visibleEntries(after, true, "")).toEqual([d1, u1, mfg]);
  });
});

describe("identifier filter", () => {
  it("normalises to lower-case hexadecimal digits", () => {
    expect(normalizeDeviceId("AA:BB-cc zz")).toBe("aabbcc");
  });

  it.each([
    ["AA:BB", "00000000-0000-0000-0000-aabbccddeeff", true],
    ["aa-bb", "00000000-0000-0000-0000-AABBCCDDEEFF", true],
    ["aabb", "AA:BB:CC:DD:EE:FF", true],
    ["  ", "anything", true],
    ["", "—", true],
    ["—", "—", false],
    ["x", "—", false],
    ["ccdd1", "00000000-0000-0000-0000-aabbccddeeff", false],
    ["dev-", "my-dev-x", true],
    ["ZZ", "id-zz", true],
    ["ZZ", "id-yy", false],
  ])("filter %j on %j -> %s", (f, id, pass) => expect(matchesDeviceIdFilter(id, f)).toBe(pass));
});

describe("pane content", () => {
  const line = entry({ localName: "TalloDavoduz1" });
  it.each([
    ["empty, collecting", [], false, "", true, { kind: "waitIdle" }],
    ["empty, not collecting", [], false, "", false, { kind: "preCollect" }],
    ["nothing matches the id", [line], false, "  9999 ", true, { kind: "filterIdEmpty", id: "9999" }],
    ["nothing of ours", [entry()], true, "", true, { kind: "filteredEmpty" }],
  ])("%s", (_l, buf, own, f, scan, expected) => {
    expect(paneContent(buf as BleDebugLogEntry[], own as boolean, f as string, scan as boolean)).toEqual(expected);
  });

  it("joins the visible lines oldest first", () => {
    const a = entry({ iso: "1" });
    const b = entry({ iso: "2", id: ID_B });
    expect(paneContent([a, b], false, "", true)).toEqual({ kind: "lines", text: `${formatLogLine(a)}\n${formatLogLine(b)}` });
    expect(paneContent([a, b], false, "1122", true)).toEqual({ kind: "lines", text: formatLogLine(b) });
  });
});

describe("identifier history", () => {
  it.each([
    ["missing", null, []],
    ["empty", "", []],
    ["not JSON", "{oops", []],
    ["not an array", '{"a":1}', []],
    ["mixed array", JSON.stringify(["a", 1, " ", null, "b", "c", "d", "e", "f"]), ["a", "b", "c", "d", "e"]],
  ])("loads %s storage", (_l, raw, expected) => {
    if (raw !== null) localStorage.setItem(HISTORY_STORAGE_KEY, raw);
    expect(loadDeviceIdHistory()).toEqual(expected);
  });

  it("commits trimmed text to the front, replacing entries of the same normalised form", () => {
    let h = addToDeviceIdHistory("  aabb  ", []);
    expect(h).toEqual(["aabb"]);
    h = addToDeviceIdHistory("AA:BB", h);
    expect(h).toEqual(["AA:BB"]);
    h = addToDeviceIdHistory("   ", h);
    expect(h).toEqual(["AA:BB"]);
    expect(JSON.parse(localStorage.getItem(HISTORY_STORAGE_KEY)!)).toEqual(["AA:BB"]);
  });

  it("keeps five, the sixth distinct entry dropping the oldest", () => {
    let h: string[] = [];
    for (const id of ["11", "22", "33", "44", "55", "66"]) h = addToDeviceIdHistory(id, h);
    expect(h).toEqual(["66", "55", "44", "33", "22"]);
    expect(loadDeviceIdHistory()).toEqual(h);
  });

  it("treats texts without hexadecimal digits as the same entry", () => {
    const h = addToDeviceIdHistory("xyz", addToDeviceIdHistory("ghost", []));
    expect(h).toEqual(["xyz"]);
  });

  it("removes every entry of the same normalised form and can clear all", () => {
    const h = removeFromDeviceIdHistory("aa-bb", ["AA:BB", "cc"]);
    expect(h).toEqual(["cc"]);
    expect(loadDeviceIdHistory()).toEqual(["cc"]);
    expect(clearDeviceIdHistory()).toEqual([]);
    expect(localStorage.getItem(HISTORY_STORAGE_KEY)).toBe("[]");
  });

  it("survives a storage that refuses writes", () => {
    const setItem = Storage.prototype.setItem;
    Storage.prototype.setItem = () => {
      throw new Error("full");
    };
    try {
      expect(addToDeviceIdHistory("aa", [])).toEqual(["aa"]);
    } finally {
      Storage.prototype.setItem = setItem;
    }
  });
});

describe("throughput summary", () => {
  const base: BleConnectionMetricsReport = {
    gattSampleCount: 4, initSampleCount: 2, avgResolveMs: 10, avgConnectMs: 300, avgDiscoverMs: 50,
    avgSetupMs: 20, avgGattTotalMs: 380, p95GattTotalMs: 512, avgInitTotalMs: 900, discoverSkipRatePct: 25,
  };
  const en = (k: Parameters<typeof translate>[1], v?: Parameters<typeof translate>[2]) => translate("en", k, v);
  const zh = (k: Parameters<typeof translate>[1], v?: Parameters<typeof translate>[2]) => translate("zh", k, v);

  it.each([
    ["full report", base, en, "GATT 4 samples: resolve 10 ms · connect 300 ms · discover 50 ms · setup 20 ms · avg total 380 ms · P95 512 ms · skip discover 25% | init avg 900 ms (2 samples)"],
    ["no init average", { ...base, avgInitTotalMs: null }, en, "GATT 4 samples: resolve 10 ms · connect 300 ms · discover 50 ms · setup 20 ms · avg total 380 ms · P95 512 ms · skip discover 25%"],
    ["no samples at all", { ...base, gattSampleCount: 0, initSampleCount: 0, avgInitTotalMs: null }, en, translate("en", "ble.metricsNoSamples")],
    ["init samples only", { ...base, gattSampleCount: 0, avgResolveMs: 0, avgConnectMs: 0, avgDiscoverMs: 0, avgSetupMs: 0, avgGattTotalMs: 0, p95GattTotalMs: 0, discoverSkipRatePct: 0 }, en, "GATT 0 samples: resolve 0 ms · connect 0 ms · discover 0 ms · setup 0 ms · avg total 0 ms · P95 0 ms · skip discover 0% | init avg 900 ms (2 samples)"],
    ["Chinese", base, zh, "GATT 4 次：resolve 10 ms · connect 300 ms · discover 50 ms · setup 20 ms · 合计平均 380 ms · P95 512 ms · 跳过 discover 25% | 初始化平均 900 ms（2 次）"],
  ])("%s", (_l, report, t, text) => expect(formatConnectionMetrics(report as BleConnectionMetricsReport, t)).toBe(text));
});

import { describe, expect, it } from "vitest";
import { checkDeviceName, formatRssi, formatSpeed, isReplyTimeout, rssiTier } from "../src/devices/deviceFormat";

describe("signal", () => {
  it.each([
    [-40, "strong"],
    [-62, "strong"],
    [-63, "weak"],
    [-78, "weak"],
    [-79, "poor"],
    [-100, "poor"],
    [null, "poor"],
  ])("rssi %s is %s", (rssi, tier) => expect(rssiTier(rssi)).toBe(tier));

  it.each([
    [-62, "-62\u202FdBm"],
    [null, "—"],
  ])("rssi %s reads %j", (rssi, text) => expect(formatRssi(rssi)).toBe(text));
});

describe("speed", () => {
  it.each([
    [2.25, "2.3"], // exact tie rounds up
    [0.05, "0.1"], // 0.05 is slightly above the tie in binary
    [0.15, "0.1"], // 0.15 is slightly below the tie in binary
    [2.35, "2.4"],
    [15, "15.0"],
    [0, "0.0"],
    [-3, "0.0"],
    [-0, "0.0"],
  ])("%s laps/min shows %s", (speed, text) => expect(formatSpeed(speed, "laps/min")).toBe(`${text}\u202Flaps/min`));

  it.each([Number.NaN, Number.POSITIVE_INFINITY, undefined, "3"])("%s shows a dash", (v) => {
    expect(formatSpeed(v, "laps/min")).toBe("—");
  });
});

describe("device name check", () => {
  const emoji12 = "😀".repeat(12);
  it.each([
    ["  Wheel 1  ", { ok: true, value: "Wheel 1" }],
    ["", { ok: false, kind: "EMPTY" }],
    ["   ", { ok: false, kind: "EMPTY" }],
    [" / ", { ok: false, kind: "SLASH" }],
    ["a/b", { ok: false, kind: "SLASH" }],
    ["x".repeat(13) + "/", { ok: false, kind: "SLASH" }],
    ["abcdefghijklm", { ok: false, kind: "TOO_LONG", max: 12 }],
    ["abcdefghijkl", { ok: true, value: "abcdefghijkl" }],
    [emoji12, { ok: true, value: emoji12 }],
    [emoji12 + "a", { ok: false, kind: "TOO_LONG", max: 12 }],
    ["仓鼠跑轮一号", { ok: true, value: "仓鼠跑轮一号" }],
  ])("%j", (input, expected) => expect(checkDeviceName(input)).toEqual(expected));
});

describe("reply time-out recognition", () => {
  it.each([
    ["等待设备应答超时：20 秒内未收到 flashledOK。", true],
    ["operation timed out", true],
    ["Timed   Out", true],
    ["timedout", true],
    ["Connection TIMEOUT", true],
    ["连接设备失败（请靠近设备并保持广播）：refused", false],
    ["time out", false],
    ["", false],
  ])("%j -> %s", (text, expected) => expect(isReplyTimeout(text)).toBe(expected));
});

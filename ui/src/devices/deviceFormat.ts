// Pure rules of the device table: signal tiers, number formats, the name check and the
// recognition of a device that did not answer in time.

export type SignalTier = "strong" | "weak" | "poor";

export const RSSI_STRONG_MIN = -62;
export const RSSI_WEAK_MIN = -78;

export function rssiTier(rssi: number | null | undefined): SignalTier {
  if (rssi === null || rssi === undefined || !Number.isFinite(rssi)) return "poor";
  if (rssi >= RSSI_STRONG_MIN) return "strong";
  if (rssi >= RSSI_WEAK_MIN) return "weak";
  return "poor";
}

/** Narrow no-break space between a number and its unit. */
export const NNBSP = "\u202F";
export const DASH = "—";

export function formatRssi(rssi: number | null | undefined): string {
  return rssi === null || rssi === undefined || !Number.isFinite(rssi) ? DASH : `${rssi}${NNBSP}dBm`;
}

/**
 * One decimal, rounded from the number's exact binary value with an exact tie going up
 * (what toFixed does); negatives show as 0.0 and non-numbers as a dash.
 */
export function formatSpeed(speed: unknown, unit: string): string {
  if (typeof speed !== "number" || !Number.isFinite(speed)) return DASH;
  return `${Math.max(0, speed).toFixed(1)}${NNBSP}${unit}`;
}

export function formatCount(value: unknown): string {
  return typeof value === "number" && Number.isFinite(value) ? String(Math.max(0, value)) : "0";
}

export const DEVICE_NAME_MAX = 12;

export type NameCheck =
  | { ok: true; value: string }
  | { ok: false; kind: "EMPTY" | "SLASH" }
  | { ok: false; kind: "TOO_LONG"; max: number };

/** The same checks, in the same order, as the native side makes before a rename. */
export function checkDeviceName(text: string): NameCheck {
  const value = text.trim();
  if (value === "") return { ok: false, kind: "EMPTY" };
  if (value.includes("/")) return { ok: false, kind: "SLASH" };
  if ([...value].length > DEVICE_NAME_MAX) return { ok: false, kind: "TOO_LONG", max: DEVICE_NAME_MAX };
  return { ok: true, value };
}

/** A flash that failed only because the device did not answer in time is not reported. */
export function isReplyTimeout(error: string): boolean {
  return error.includes("等待设备应答超时") || /timed\s*out|timeout/i.test(error);
}

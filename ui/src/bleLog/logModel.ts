// The BLE scan log's pure rules: the buffer bound, the text line of an entry, which entries
// belong to the lap counters and the device-identifier filter.

export interface BleDebugLogEntry {
  iso: string;
  trace: string;
  id: string;
  localName: string | null;
  rssi: number | null;
  detail: string | null;
}

export const LOG_CAPACITY = 2500;
export const NO_DEVICE_ID = "—";
const TRACE_WIDTH = 14;
const COUNTER_NAME_PREFIX = "TalloDavoduz";

/** Appends an entry to a new buffer, dropping the oldest beyond the capacity. */
export function appendEntry(
  buffer: readonly BleDebugLogEntry[],
  entry: BleDebugLogEntry,
  capacity = LOG_CAPACITY,
): BleDebugLogEntry[] {
  const next = [...buffer, entry];
  return next.length > capacity ? next.slice(next.length - capacity) : next;
}

/** Reads an event payload as an entry; fields of the wrong type read as absent. */
export function asLogEntry(p: unknown): BleDebugLogEntry | null {
  if (!p || typeof p !== "object") return null;
  const o = p as Record<string, unknown>;
  const text = (v: unknown) => (typeof v === "string" ? v : "");
  return {
    iso: text(o.iso),
    trace: text(o.trace),
    id: typeof o.id === "string" ? o.id : NO_DEVICE_ID,
    localName: typeof o.localName === "string" ? o.localName : null,
    rssi: typeof o.rssi === "number" && Number.isFinite(o.rssi) ? Math.trunc(o.rssi) : null,
    detail: typeof o.detail === "string" ? o.detail : null,
  };
}

export function formatLogLine(e: BleDebugLogEntry): string {
  let line = `[${e.iso}] ${e.trace.padEnd(TRACE_WIDTH, " ")} ${e.id} ${e.localName ?? NO_DEVICE_ID}`;
  line += ` RSSI:${e.rssi === null ? NO_DEVICE_ID : String(e.rssi)}`;
  if (e.detail !== null && e.detail.trim() !== "") line += ` | ${e.detail}`;
  return line;
}

export function isOwnDeviceEntry(e: BleDebugLogEntry): boolean {
  if (e.localName !== null && e.localName.startsWith(COUNTER_NAME_PREFIX)) return true;
  if (e.trace === "mfg_data" && e.detail !== null) {
    const d = e.detail.toUpperCase();
    return d.includes("0X07D7") || d.includes("TALLO CID");
  }
  return false;
}

export function ownDeviceIds(entries: readonly BleDebugLogEntry[]): Set<string> {
  const ids = new Set<string>();
  for (const e of entries) if (e.id !== NO_DEVICE_ID && isOwnDeviceEntry(e)) ids.add(e.id);
  return ids;
}

/** Comparison form of an identifier: lower case, hexadecimal digits only. */
export function normalizeDeviceId(text: string): string {
  return text.toLowerCase().replace(/[^0-9a-f]/g, "");
}

export function matchesDeviceIdFilter(id: string, filter: string): boolean {
  const f = filter.trim();
  if (f === "") return true;
  if (id === NO_DEVICE_ID) return false;
  const nf = normalizeDeviceId(f);
  if (nf !== "" && normalizeDeviceId(id).includes(nf)) return true;
  return id.toLowerCase().includes(f.toLowerCase());
}

export function visibleEntries(
  buffer: readonly BleDebugLogEntry[],
  ownDevicesOnly: boolean,
  deviceIdFilter: string,
): BleDebugLogEntry[] {
  let out = buffer as BleDebugLogEntry[];
  if (ownDevicesOnly) {
    const own = ownDeviceIds(buffer);
    out = out.filter((e) => e.id !== NO_DEVICE_ID && own.has(e.id));
  }
  if (deviceIdFilter.trim() !== "") out = out.filter((e) => matchesDeviceIdFilter(e.id, deviceIdFilter));
  return out;
}

export type PaneContent =
  | { kind: "waitIdle" }
  | { kind: "preCollect" }
  | { kind: "filterIdEmpty"; id: string }
  | { kind: "filteredEmpty" }
  | { kind: "lines"; text: string };

/** What the log pane shows, before texts are looked up. */
export function paneContent(
  buffer: readonly BleDebugLogEntry[],
  ownDevicesOnly: boolean,
  deviceIdFilter: string,
  scanActive: boolean,
): PaneContent {
  if (buffer.length === 0) return { kind: scanActive ? "waitIdle" : "preCollect" };
  const visible = visibleEntries(buffer, ownDevicesOnly, deviceIdFilter);
  const filterActive = ownDevicesOnly || deviceIdFilter.trim() !== "";
  if (visible.length === 0 && filterActive) {
    return deviceIdFilter.trim() !== "" ? { kind: "filterIdEmpty", id: deviceIdFilter.trim() } : { kind: "filteredEmpty" };
  }
  return { kind: "lines", text: visible.map(formatLogLine).join("\n") };
}

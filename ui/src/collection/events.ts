// Shape checks for the device events: a payload that lacks its identifier is dropped
// instead of corrupting the list.
import type { DeviceNamePayload, TalloDevicePayload } from "./types";

export function asTalloDevicePayload(p: unknown): TalloDevicePayload | null {
  if (!p || typeof p !== "object") return null;
  const o = p as Record<string, unknown>;
  if (typeof o.id !== "string" || o.id === "") return null;
  const num = (v: unknown) => (typeof v === "number" ? v : Number.NaN);
  return {
    id: o.id,
    name: typeof o.name === "string" ? o.name : o.id,
    incremental: num(o.incremental),
    todayCount: num(o.todayCount),
    broadcastDateYyyymmdd: typeof o.broadcastDateYyyymmdd === "number" ? o.broadcastDateYyyymmdd : null,
    updatedAt: typeof o.updatedAt === "string" ? o.updatedAt : "",
    synced: o.synced === true,
    initReady: o.initReady === true,
    rssi: typeof o.rssi === "number" && Number.isFinite(o.rssi) ? o.rssi : null,
  };
}

export function asDeviceNamePayload(p: unknown): DeviceNamePayload | null {
  if (!p || typeof p !== "object") return null;
  const o = p as Record<string, unknown>;
  if (typeof o.deviceId !== "string") return null;
  return { deviceId: o.deviceId, name: typeof o.name === "string" ? o.name : "" };
}

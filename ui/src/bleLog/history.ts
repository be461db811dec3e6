// The remembered device-identifier filters of the BLE scan log: at most five, newest first,
// no two with the same comparison form. Storage failures never break the filter itself.
import { normalizeDeviceId } from "./logModel";

export const HISTORY_STORAGE_KEY = "tallo-collector.ble-log-device-id-history";
export const HISTORY_MAX = 5;

function storage(): Storage | null {
  try {
    return typeof window !== "undefined" && window.localStorage ? window.localStorage : null;
  } catch {
    return null;
  }
}

export function loadDeviceIdHistory(): string[] {
  const s = storage();
  if (!s) return [];
  let raw: string | null;
  try {
    raw = s.getItem(HISTORY_STORAGE_KEY);
  } catch {
    return [];
  }
  if (!raw) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  const out: string[] = [];
  for (const v of parsed) {
    if (out.length >= HISTORY_MAX) break;
    if (typeof v === "string" && v.trim() !== "") out.push(v);
  }
  return out;
}

export function saveDeviceIdHistory(list: readonly string[]): void {
  const s = storage();
  if (!s) return;
  try {
    s.setItem(HISTORY_STORAGE_KEY, JSON.stringify(list.slice(0, HISTORY_MAX)));
  } catch {
    // A full or refused storage only costs the history.
  }
}

export function addToDeviceIdHistory(text: string, current: readonly string[]): string[] {
  const t = text.trim();
  if (t === "") return [...current];
  const key = normalizeDeviceId(t);
  const next = [t, ...current.filter((e) => normalizeDeviceId(e) !== key)].slice(0, HISTORY_MAX);
  saveDeviceIdHistory(next);
  return next;
}

export function removeFromDeviceIdHistory(text: string, current: readonly string[]): string[] {
  const key = normalizeDeviceId(text);
  const next = current.filter((e) => normalizeDeviceId(e) !== key);
  saveDeviceIdHistory(next);
  return next;
}

export function clearDeviceIdHistory(): string[] {
  saveDeviceIdHistory([]);
  return [];
}

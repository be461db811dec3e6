// The export page's rules as pure functions: the command's arguments from the filter
// selection, the range label of its messages, and the fallback CSV that the page builds from
// the device list when the native export fails (same header, quoting, line ends and
// byte-order mark as the native file).
import { format } from "date-fns";
import { dayKey } from "../localDays";
import { clampRowNumbers } from "../collection/tick";
import type { DeviceListRow } from "../collection/types";
import type { ExportSelection } from "../filters/filterModel";

export type ExportFilter = { kind: "all" } | { kind: "single"; date: string } | { kind: "range"; from: string; to: string };

export interface ExportDevicesArgs {
  filter: ExportFilter;
  deviceIds: string[] | null;
  mergeByHour: boolean;
}

export function toExportFilter(selection: ExportSelection): ExportFilter {
  switch (selection.kind) {
    case "all":
      return { kind: "all" };
    case "single":
      return { kind: "single", date: dayKey(selection.date) };
    case "range": {
      const [a, b] = selection.from <= selection.to ? [selection.from, selection.to] : [selection.to, selection.from];
      return { kind: "range", from: dayKey(a), to: dayKey(b) };
    }
  }
}

export function buildExportDevicesArgs(
  selection: ExportSelection,
  appliedDeviceIds: readonly string[] | null,
  mergeByHour = false,
): ExportDevicesArgs {
  return {
    filter: toExportFilter(selection),
    deviceIds: appliedDeviceIds && appliedDeviceIds.length > 0 ? [...appliedDeviceIds] : null,
    mergeByHour,
  };
}

/** The selection as the no-rows message quotes it; the same in both languages. */
export function exportSelectionLabel(selection: ExportSelection): string {
  switch (selection.kind) {
    case "all":
      return "全部";
    case "single":
      return `单日 · ${dayKey(selection.date)}`;
    case "range":
      return `${dayKey(selection.from)} — ${dayKey(selection.to)}`;
  }
}

/** The word for the selection's kind in the fallback file name. */
export function exportKindWord(selection: ExportSelection): string {
  return selection.kind === "all" ? "all" : selection.kind === "single" ? "day" : "range";
}

const DAY_KEY = /^[0-9]{4}-[0-9]{2}-[0-9]{2}$/;

/** The day "yyyy-MM-dd" at the start of a time text, or null. */
export function dayKeyOf(text: string | null | undefined): string | null {
  const trimmed = (text ?? "").trim();
  if (trimmed === "" || trimmed === "—") return null;
  const head = trimmed.slice(0, 10);
  return DAY_KEY.test(head) ? head : null;
}

export function rowMatchesExportSelection(
  row: DeviceListRow,
  selection: ExportSelection,
  deviceIds: readonly string[] | null,
): boolean {
  if (deviceIds && deviceIds.length > 0 && !deviceIds.includes(row.id)) return false;
  if (selection.kind === "all") return true;
  const day = dayKeyOf(row.updatedAt);
  if (day === null) return false;
  if (selection.kind === "single") return day === dayKey(selection.date);
  const [a, b] = [dayKey(selection.from), dayKey(selection.to)].sort();
  return day >= a! && day <= b!;
}

/** A field as the CSV writes it: quoted, with quotes doubled, when it needs to be. */
export function csvQuote(value: string | number | null | undefined): string {
  if (value === null || value === undefined) return "";
  const text = String(value);
  return /[",\n\r]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

const CSV_HEADER = ["时间", "设备名称", "设备ID", "增量圈数", "当天圈数", "速度"];

/** The whole fallback file: BOM, header, one line per row, CR LF between lines. */
export function buildFallbackCsv(rows: readonly DeviceListRow[]): string {
  const lines = [CSV_HEADER.map(csvQuote).join(",")];
  for (const raw of rows) {
    const r = clampRowNumbers(raw);
    lines.push(
      [r.updatedAt ?? "", r.name, r.id, String(r.incremental), String(r.todayCount), r.speed.toFixed(2)]
        .map(csvQuote)
        .join(","),
    );
  }
  return "\uFEFF" + lines.join("\r\n");
}

export function fallbackCsvFileName(part: string, now: Date): string {
  return `ble-collector-export_${part}_${format(now, "yyyy-MM-dd_HHmm")}.csv`;
}

/**
 * Hands the text to the web view as a download of a file the page made itself: an object
 * address clicked as a download link from the top frame, the only kind of download the
 * application's window accepts.
 */
export function downloadCsvText(text: string, part: string, now: Date = new Date(), doc: Document = document): string {
  const name = fallbackCsvFileName(part, now);
  const url = URL.createObjectURL(new Blob([text], { type: "text/csv;charset=utf-8" }));
  const a = doc.createElement("a");
  a.href = url;
  a.download = name;
  a.rel = "noopener";
  doc.body.appendChild(a);
  try {
    a.click();
  } finally {
    a.remove();
    URL.revokeObjectURL(url);
  }
  return name;
}

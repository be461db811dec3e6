// One export, from the command to the message the user closes: the native export through
// its save dialog, and outside the demo preview the fallback file from the device list when
// the native side fails. The page runs at most one at a time.
import type { Translate } from "../i18n/i18n";
import type { DeviceListRow } from "../collection/types";
import type { ExportSelection } from "../filters/filterModel";
import {
  buildExportDevicesArgs,
  buildFallbackCsv,
  exportKindWord,
  exportSelectionLabel,
  rowMatchesExportSelection,
} from "./exportModel";

export interface ExportRequest {
  demo: boolean;
  selection: ExportSelection;
  appliedDeviceIds: readonly string[] | null;
  mergeByHour: boolean;
  rowsForFallbackCsv: readonly DeviceListRow[];
}

export interface ExportServices {
  invoke: (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
  alert: (message: string) => Promise<void>;
  download: (text: string, part: string) => void;
  t: Translate;
}

export type ExportOutcome = "cancelled" | "saved" | "failed" | "fallback" | "noRows";

export async function runExport(req: ExportRequest, { invoke, alert, download, t }: ExportServices): Promise<ExportOutcome> {
  const args = buildExportDevicesArgs(req.selection, req.appliedDeviceIds, req.mergeByHour);
  let answer: unknown;
  try {
    answer = await invoke(req.demo ? "demo_export_devices_save_as" : "export_devices_save_as", { args });
  } catch (err) {
    const error = String(err);
    if (req.demo) {
      await alert(t("export.alertFail", { error }));
      return "failed";
    }
    const rows = req.rowsForFallbackCsv.filter((r) => rowMatchesExportSelection(r, req.selection, req.appliedDeviceIds));
    if (rows.length === 0) {
      await alert(t("export.alertNoRows", { range: exportSelectionLabel(req.selection), error }));
      return "noRows";
    }
    try {
      download(buildFallbackCsv(rows), `${exportKindWord(req.selection)}_ui`);
    } catch (downloadErr) {
      // The page could not even start the download: say so rather than claim a file.
      await alert(t("export.alertFail", { error: String(downloadErr) }));
      return "failed";
    }
    await alert(t("export.alertCsvFallback", { error }));
    return "fallback";
  }
  if (answer === null || answer === undefined) return "cancelled";
  await alert(t("export.alertSuccess", { path: String(answer) }));
  return "saved";
}

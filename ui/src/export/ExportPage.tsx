// The Export tab: the shared filters, the hour-merge box and the Export button. The native
// side queries, asks where to save and writes; this page builds the arguments and reports
// the outcome, one export at a time.
import { useRef, useState } from "react";
import { invoke } from "../native";
import { useI18n } from "../i18n/i18n";
import { useAppDialog } from "../shell/AppDialog";
import type { DeviceListRow } from "../collection/types";
import type { ChartFilters } from "../filters/useChartFilters";
import { ChartFilterBar } from "../filters/ChartFilterBar";
import { downloadCsvText } from "./exportModel";
import { runExport } from "./exportFlow";

export interface ExportPageProps {
  filters: ChartFilters;
  useDemoDatabase: boolean;
  demoDataReady: boolean;
  rowsForFallbackCsv: readonly DeviceListRow[];
}

const TrayArrowIcon = () => (
  <svg width="18" height="18" viewBox="0 0 24 24" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth={2} strokeLinecap="round" strokeLinejoin="round">
    <path d="M12 15V3m0 0l-4 4m4-4l4 4" />
    <path d="M4 13v6a2 2 0 002 2h12a2 2 0 002-2v-6" />
  </svg>
);

export function ExportPage({ filters, useDemoDatabase, demoDataReady, rowsForFallbackCsv }: ExportPageProps) {
  const { t } = useI18n();
  const { alert } = useAppDialog();
  const [mergeByHour, setMergeByHour] = useState(false);
  const [exporting, setExporting] = useState(false);
  // The flag as a ref too: two clicks in one frame must not both start an export.
  const busy = useRef(false);
  const disabled = exporting || (useDemoDatabase && !demoDataReady);

  const onExport = async () => {
    if (busy.current || disabled) return;
    busy.current = true;
    setExporting(true);
    try {
      await runExport(
        {
          demo: useDemoDatabase,
          selection: filters.exportSelection,
          appliedDeviceIds: filters.appliedDeviceIds,
          mergeByHour,
          rowsForFallbackCsv,
        },
        { invoke: (cmd, args) => invoke(cmd, args), alert, download: (text, part) => downloadCsvText(text, part), t },
      );
    } finally {
      busy.current = false;
      setExporting(false);
    }
  };

  return (
    <div className="flex flex-col gap-10 px-10 pt-10 pb-12" aria-labelledby="export-page-heading">
      <h2 id="export-page-heading" className="sr-only">
        {t("export.srOnly")}
      </h2>
      <div className="max-w-[640px]">
        <ChartFilterBar filters={filters} disabled={disabled} presentation="exportPage" />
      </div>
      <label className="flex max-w-[640px] cursor-pointer items-start gap-2.5">
        <input
          type="checkbox"
          className="mt-0.5 size-[15px] accent-[#1890ff]"
          checked={mergeByHour}
          disabled={disabled}
          onChange={(e) => setMergeByHour(e.target.checked)}
        />
        <span>
          <span className="block text-[13px] font-medium text-slate-700">{t("export.mergeTitle")}</span>
          <span className="block text-xs text-slate-400">{t("export.mergeDesc")}</span>
        </span>
      </label>
      <div className="max-w-[640px]">
        <button
          type="button"
          disabled={disabled}
          onClick={onExport}
          className="inline-flex h-10 min-w-[120px] items-center justify-center gap-2 rounded-md bg-[#1890ff] px-5 text-sm font-medium text-white hover:bg-[#40a9ff] disabled:cursor-not-allowed disabled:opacity-50 disabled:hover:bg-[#1890ff]"
        >
          <TrayArrowIcon />
          {exporting ? t("export.exporting") : t("export.export")}
        </button>
      </div>
      <div className="max-w-[640px]">
        <h3 className="m-0 text-sm font-medium text-slate-800">{t("export.noteTitle")}</h3>
        <p className="mt-1.5 mb-0 text-[13px] text-slate-500">{t("export.noteBody")}</p>
      </div>
    </div>
  );
}

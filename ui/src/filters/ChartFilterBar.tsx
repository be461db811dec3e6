// The filter bar of the chart page (one row of labelled controls) and of the export page
// (a column): the run of days, the device choice and, on the chart, the zero-laps switch.
import { useState, type ReactNode } from "react";
import { useI18n } from "../i18n/i18n";
import type { ChartFilters } from "./useChartFilters";
import { chartRangeSeparator, deviceSummary, rangeLabel } from "./filterModel";
import { CalendarDialog, DeviceDialog } from "./FilterDialogs";

export interface ChartFilterBarProps {
  filters: ChartFilters;
  disabled?: boolean;
  presentation: "chartPanel" | "exportPage";
  chartPanelTrailing?: ReactNode;
  showZeroValues?: boolean;
  onShowZeroValuesChange?: (show: boolean) => void;
}

const lineIcon = { fill: "none", stroke: "currentColor", strokeWidth: 2, strokeLinecap: "round" as const };

export const CalendarIcon = () => (
  <svg width="18" height="18" viewBox="0 0 24 24" aria-hidden="true" {...lineIcon}>
    <path d="M7 3v2m10-2v2M4 9h16M6 6h12a2 2 0 012 2v11a2 2 0 01-2 2H6a2 2 0 01-2-2V8a2 2 0 012-2z" />
  </svg>
);

const ChevronIcon = () => (
  <svg width="14" height="14" viewBox="0 0 24 24" aria-hidden="true" {...lineIcon} strokeLinejoin="round">
    <path d="M6 9l6 6 6-6" />
  </svg>
);

const control =
  "inline-flex h-9 items-center gap-2 rounded-lg border border-slate-300 bg-white px-3 text-[13px] text-slate-700 " +
  "hover:border-[#40a9ff] disabled:cursor-not-allowed disabled:opacity-50 disabled:hover:border-slate-300";

function Column({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex flex-col gap-1.5">
      <span className="text-xs font-medium text-slate-500">{label}</span>
      {children}
    </div>
  );
}

export function ChartFilterBar({
  filters,
  disabled = false,
  presentation,
  chartPanelTrailing,
  showZeroValues = false,
  onShowZeroValuesChange,
}: ChartFilterBarProps) {
  const { t, locale } = useI18n();
  const [calendarOpen, setCalendarOpen] = useState(false);
  const [devicesOpen, setDevicesOpen] = useState(false);
  const devicesDisabled = disabled || filters.deviceCatalog.length === 0;
  const summary = deviceSummary(filters.deviceCatalog, filters.appliedDeviceIds, t);
  const separator = presentation === "chartPanel" ? chartRangeSeparator(locale) : " — ";
  const range = rangeLabel(filters.seriesAnchorDate, filters.rangeDayIdxFrom, filters.rangeDayIdxTo, separator);

  const deviceButton = (
    <button type="button" className={control} disabled={devicesDisabled} onClick={() => setDevicesOpen(true)}>
      <span>{t("filters.export.filter")}</span>
      <span className="font-medium tabular-nums text-slate-900">{summary}</span>
    </button>
  );

  const dialogs = (
    <>
      {calendarOpen ? <CalendarDialog filters={filters} onClose={() => setCalendarOpen(false)} /> : null}
      {devicesOpen ? <DeviceDialog filters={filters} onClose={() => setDevicesOpen(false)} /> : null}
    </>
  );

  if (presentation === "exportPage") {
    return (
      <div className="flex flex-col gap-5">
        <Column label={t("filters.export.selectDate")}>
          <button type="button" className={control + " self-start"} disabled={disabled} onClick={() => setCalendarOpen(true)}>
            <CalendarIcon />
            <span className="tabular-nums">{range}</span>
            <CalendarIcon />
          </button>
        </Column>
        <Column label={t("filters.export.includeDevices")}>
          <div className="flex flex-wrap items-center gap-2">
            {deviceButton}
            <button type="button" className={control} disabled={disabled} onClick={filters.resetCalendarRange}>
              {t("filters.export.resetLastDay")}
            </button>
          </div>
        </Column>
        {dialogs}
      </div>
    );
  }

  return (
    <div className="flex flex-wrap items-end gap-x-5 gap-y-3">
      <Column label={t("filters.chart.timeRange")}>
        <button type="button" className={control} disabled={disabled} onClick={() => setCalendarOpen(true)}>
          <CalendarIcon />
          <span className="tabular-nums">{range}</span>
          <ChevronIcon />
        </button>
      </Column>
      <Column label={t("filters.chart.granularity")}>
        <button type="button" className={control} disabled title={t("filters.chart.granularityTip")}>
          <span>{t("filters.chart.hourSuffix")}</span>
          <ChevronIcon />
        </button>
      </Column>
      <Column label={t("filters.chart.pickDevices")}>{deviceButton}</Column>
      <Column label={t("filters.chart.conditions")}>
        <label className="inline-flex h-9 items-center gap-2 text-[13px] text-slate-700">
          <input
            type="checkbox"
            className="size-4 accent-[#1890ff]"
            checked={showZeroValues}
            disabled={disabled || !onShowZeroValuesChange}
            onChange={(e) => onShowZeroValuesChange?.(e.target.checked)}
          />
          {t("filters.chart.showZeros")}
        </label>
      </Column>
      {chartPanelTrailing ? (
        <div className="ml-auto flex flex-col gap-1.5">
          <div className="h-5" />
          {chartPanelTrailing}
        </div>
      ) : null}
      {dialogs}
    </div>
  );
}

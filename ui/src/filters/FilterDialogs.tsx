// The two dialogs of the filter bar: the calendar that picks a run of days and the device
// choice. Each keeps its pending choice only while it is open; OK stores it in the shared
// filter state, Cancel or the backdrop drops it.
import { useEffect, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { DayPicker, type DateRange } from "react-day-picker";
import { enUS, zhCN } from "date-fns/locale";
import { useI18n } from "../i18n/i18n";
import { dayStartAfter } from "../localDays";
import type { ChartFilters } from "./useChartFilters";
import { confirmCalendarRange, confirmDeviceChoice, initialDeviceChoice } from "./filterModel";

const FILTER_DIALOG_LAYER = 80;

function FilterDialog({
  titleId,
  title,
  description,
  width,
  fitContent = false,
  onBackdrop,
  footer,
  children,
}: {
  titleId: string;
  title: string;
  description?: string;
  width: string;
  /** As wide as its content (the calendar) rather than as the window allows. */
  fitContent?: boolean;
  onBackdrop: () => void;
  footer: ReactNode;
  children: ReactNode;
}) {
  return createPortal(
    <div
      className="fixed inset-0 flex items-center justify-center bg-slate-900/40 p-4"
      style={{ zIndex: FILTER_DIALOG_LAYER }}
      onClick={onBackdrop}
    >
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        className={
          "flex flex-col overflow-hidden rounded-xl border border-slate-200 bg-white shadow-[0_8px_30px_rgba(15,23,42,0.18)] " +
          (fitContent ? "w-fit" : "w-full")
        }
        style={{ maxWidth: width, maxHeight: "min(90vh, 520px)" }}
        onClick={(e) => e.stopPropagation()}
      >
        <div className="border-b border-slate-100 px-5 pt-4 pb-3">
          <h2 id={titleId} className="m-0 text-[15px] font-semibold text-slate-900">
            {title}
          </h2>
          {description ? <p className="mt-1 mb-0 text-xs text-slate-500">{description}</p> : null}
        </div>
        <div className="min-h-0 flex-1 overflow-y-auto px-5 py-3">{children}</div>
        <div className="flex justify-end gap-2 border-t border-slate-100 bg-slate-50/80 px-4 py-3">{footer}</div>
      </div>
    </div>,
    document.body,
  );
}

function DialogButtons({ onCancel, onConfirm, confirmDisabled }: { onCancel: () => void; onConfirm: () => void; confirmDisabled: boolean }) {
  const { t } = useI18n();
  return (
    <>
      <button
        type="button"
        className="rounded-md border border-slate-300 bg-white px-4 py-1.5 text-[13px] font-semibold text-slate-700 hover:bg-slate-50"
        onClick={onCancel}
      >
        {t("filters.modal.cancel")}
      </button>
      <button
        type="button"
        disabled={confirmDisabled}
        className="rounded-md bg-[#1890ff] px-4 py-1.5 text-[13px] font-semibold text-white hover:bg-[#40a9ff] disabled:cursor-not-allowed disabled:opacity-50"
        onClick={onConfirm}
      >
        {t("filters.modal.confirm")}
      </button>
    </>
  );
}

export function CalendarDialog({ filters, onClose }: { filters: ChartFilters; onClose: () => void }) {
  const { t, locale } = useI18n();
  const anchor = filters.seriesAnchorDate;
  const [pending, setPending] = useState<DateRange | undefined>(() => ({
    from: dayStartAfter(anchor, filters.rangeDayIdxFrom),
    to: dayStartAfter(anchor, filters.rangeDayIdxTo),
  }));
  const bounds = filters.demoDateBounds;

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);

  const confirm = () => {
    const chosen = confirmCalendarRange({ from: pending?.from, to: pending?.to }, anchor, filters.daySpan);
    if (!chosen) return;
    filters.setRangeDayIdxFrom(chosen.from);
    filters.setRangeDayIdxTo(chosen.to);
    onClose();
  };

  const zh = locale === "zh";
  return (
    <FilterDialog
      titleId="chart-calendar-range-title"
      title={t("filters.cal.title")}
      width="min(28rem, calc(100vw - 2rem))"
      fitContent
      onBackdrop={onClose}
      footer={<DialogButtons onCancel={onClose} onConfirm={confirm} confirmDisabled={!pending?.from} />}
    >
      <div className="flex justify-center">
        <DayPicker
          mode="range"
          className="export-daypicker rdp-root"
          locale={zh ? zhCN : enUS}
          weekStartsOn={zh ? 1 : 0}
          selected={pending}
          onSelect={setPending}
          defaultMonth={pending?.from ?? bounds.start}
          disabled={[{ before: bounds.start }, { after: bounds.end }]}
        />
      </div>
    </FilterDialog>
  );
}

export function DeviceDialog({ filters, onClose }: { filters: ChartFilters; onClose: () => void }) {
  const { t } = useI18n();
  const catalog = filters.deviceCatalog;
  const [pending, setPending] = useState<Set<string>>(() => initialDeviceChoice(catalog, filters.appliedDeviceIds));

  const toggle = (id: string) =>
    setPending((prev) => {
      const next = new Set(prev);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  const confirm = () => {
    if (pending.size === 0) return;
    filters.setAppliedDeviceIds(confirmDeviceChoice(pending, catalog));
    onClose();
  };

  const smallButton =
    "rounded-md border border-slate-300 bg-white px-3 py-1 text-xs font-medium text-slate-700 hover:bg-slate-50";
  return (
    <FilterDialog
      titleId="chart-device-filter-title"
      title={t("filters.modal.deviceTitle")}
      description={t("filters.modal.deviceDesc")}
      width="28rem"
      onBackdrop={onClose}
      footer={<DialogButtons onCancel={onClose} onConfirm={confirm} confirmDisabled={pending.size === 0} />}
    >
      <div className="mb-2 flex gap-2">
        <button type="button" className={smallButton} onClick={() => setPending(new Set(catalog.map((d) => d.deviceId)))}>
          {t("filters.modal.selectAll")}
        </button>
        <button type="button" className={smallButton} onClick={() => setPending(new Set())}>
          {t("filters.modal.clearChosen")}
        </button>
      </div>
      <ul className="m-0 max-h-[266px] list-none overflow-y-auto p-0">
        {catalog.map((d) => (
          <li key={d.deviceId}>
            <label className="flex cursor-pointer items-center gap-2 rounded-md px-1 py-1.5 hover:bg-slate-50">
              <input
                type="checkbox"
                className="size-4 shrink-0 accent-[#1890ff]"
                checked={pending.has(d.deviceId)}
                onChange={() => toggle(d.deviceId)}
              />
              <span className="min-w-0 flex-1">
                <span className="block truncate text-[13px] text-slate-800" title={d.name}>
                  {d.name}
                </span>
                <span className="block truncate font-mono text-[11px] text-slate-400">{d.deviceId}</span>
              </span>
            </label>
          </li>
        ))}
      </ul>
    </FilterDialog>
  );
}

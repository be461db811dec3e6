// The filter state that the chart page and the export page share: the device catalogue of
// the database shown, the devices chosen, and the chosen run of days counted from an anchor
// day that the chart page sets after each load.
import { useCallback, useEffect, useMemo, useState } from "react";
import { invoke } from "../native";
import { startOfDay } from "../localDays";
import {
  buildExportSelection,
  calendarBounds,
  chartMeta,
  parseCatalog,
  type DayBoundsRange,
  type ExportSelection,
  type SampleDevice,
} from "./filterModel";

export interface ChartFilters {
  deviceCatalog: SampleDevice[];
  appliedDeviceIds: string[] | null;
  setAppliedDeviceIds: (ids: string[] | null) => void;
  seriesAnchorDate: Date;
  daySpan: number;
  rangeDayIdxFrom: number;
  rangeDayIdxTo: number;
  setRangeDayIdxFrom: (v: number) => void;
  setRangeDayIdxTo: (v: number) => void;
  exportSelection: ExportSelection;
  demoDateBounds: DayBoundsRange;
  resetCalendarRange: () => void;
  resetCalendarToEmpty: () => void;
  applyChartMetaFromSeries: (minTs: number, maxIdx: number) => void;
}

interface DayState {
  anchor: Date;
  span: number;
  from: number;
  to: number;
}

const todayOnly = (): DayState => ({ anchor: startOfDay(new Date()), span: 1, from: 0, to: 0 });

export function useChartFilters(demoPresentationMode: boolean, liveChartInvalidateKey: string): ChartFilters {
  const [deviceCatalog, setDeviceCatalog] = useState<SampleDevice[]>([]);
  const [appliedDeviceIds, setAppliedDeviceIds] = useState<string[] | null>(null);
  const [days, setDays] = useState<DayState>(todayOnly);

  // The catalogue of the database shown; the device choice starts over with it.
  useEffect(() => {
    let current = true;
    setDeviceCatalog([]);
    setAppliedDeviceIds(null);
    invoke(demoPresentationMode ? "demo_list_sample_devices" : "list_sample_devices").then(
      (answer) => {
        if (current) setDeviceCatalog(parseCatalog(answer));
      },
      () => {
        // Left empty without a message; the next change of mode or rows reads it again.
      },
    );
    return () => {
      current = false;
    };
  }, [demoPresentationMode, liveChartInvalidateKey]);

  const setRangeDayIdxFrom = useCallback((v: number) => setDays((d) => ({ ...d, from: v })), []);
  const setRangeDayIdxTo = useCallback((v: number) => setDays((d) => ({ ...d, to: v })), []);
  const resetCalendarRange = useCallback(
    () => setDays((d) => ({ ...d, from: Math.max(0, d.span - 1), to: Math.max(0, d.span - 1) })),
    [],
  );
  const resetCalendarToEmpty = useCallback(() => setDays(todayOnly()), []);
  const applyChartMetaFromSeries = useCallback((minTs: number, maxIdx: number) => {
    const m = chartMeta(minTs, maxIdx, new Date());
    setDays({ anchor: m.anchor, span: m.daySpan, from: m.from, to: m.to });
  }, []);

  const exportSelection = useMemo(
    () => buildExportSelection(days.anchor, days.span, days.from, days.to),
    [days],
  );
  const demoDateBounds = useMemo(() => calendarBounds(days.anchor, days.span), [days.anchor, days.span]);

  return {
    deviceCatalog,
    appliedDeviceIds,
    setAppliedDeviceIds,
    seriesAnchorDate: days.anchor,
    daySpan: days.span,
    rangeDayIdxFrom: days.from,
    rangeDayIdxTo: days.to,
    setRangeDayIdxFrom,
    setRangeDayIdxTo,
    exportSelection,
    demoDateBounds,
    resetCalendarRange,
    resetCalendarToEmpty,
    applyChartMetaFromSeries,
  };
}

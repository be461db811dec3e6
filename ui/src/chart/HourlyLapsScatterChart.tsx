// The Chart tab: every stored sample of the chosen devices and days as a point at its local
// time of day and the laps it added, one colour per device, with the filter bar, the
// statistics of the visible points, a legend of device buttons and the PNG save.
//
// Loads may overlap (each collection tick starts one); only the newest may change the page.
// A year of samples arrives in one answer, so it is validated in slices between which the
// page keeps painting and taking input.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { invoke } from "../native";
import { useI18n } from "../i18n/i18n";
import { useAppDialog } from "../shell/AppDialog";
import type { ChartFilters } from "../filters/useChartFilters";
import { ChartFilterBar } from "../filters/ChartFilterBar";
import {
  DEFAULT_LAPS_AXIS_MAX,
  SeriesNormalizer,
  formatLapStats,
  lapsAxisMax,
  seriesDayBounds,
  snapZoomToHours,
  type ScatterSeries,
} from "./computations";
import { buildScatterOption, countPoints, type ChartTexts } from "./chartOption";
import {
  chartPngFileName,
  drawnSeriesInRange,
  fitToBox,
  loadChartSeries,
  nextTask,
  pngBase64FromDataUrl,
  visibleLapStats,
} from "./chartData";
import { createChart, type ChartInstance } from "./echarts";

export interface HourlyLapsScatterChartProps {
  embedded?: boolean;
  workspaceVisible: boolean;
  demoPresentationMode: boolean;
  allowExitDemo?: boolean;
  onDemoPresentationModeChange?: (open: boolean) => void;
  liveChartInvalidateKey?: string;
  filters: ChartFilters;
}

const TAG = "[HourlyLapsScatterChart]";
/** Points validated per slice of a large answer (a few milliseconds of work). */
const SLICE_POINTS = 100_000;
const ZOOM_TOLERANCE = 0.001;
const ID_SEPARATOR = "\u241E";

interface ZoomEntry {
  id?: string;
  type?: string;
  xAxisIndex?: number | number[];
  startValue?: unknown;
  endValue?: unknown;
}

/** The data zoom whose window the page keeps on whole hours. */
function zoomWindowOf(list: ZoomEntry[]): ZoomEntry | undefined {
  const onAxis0 = (z: ZoomEntry) =>
    z.xAxisIndex === undefined || z.xAxisIndex === 0 || (Array.isArray(z.xAxisIndex) && z.xAxisIndex.includes(0));
  return list.find((z) => z.id === "sliderX") ?? list.find((z) => z.type === "slider") ?? list.find(onAxis0);
}

function snapZoom(chart: ChartInstance): void {
  const option = chart.getOption() as { dataZoom?: ZoomEntry[] };
  const zoom = zoomWindowOf(option.dataZoom ?? []);
  if (!zoom) return;
  const a = Number(zoom.startValue);
  const b = Number(zoom.endValue);
  if (typeof zoom.startValue !== "number" || typeof zoom.endValue !== "number" || !Number.isFinite(a) || !Number.isFinite(b)) return;
  const [s, e] = snapZoomToHours(a, b);
  if (Math.abs(a - s) < ZOOM_TOLERANCE && Math.abs(b - e) < ZOOM_TOLERANCE) return;
  chart.dispatchAction({ type: "dataZoom", startValue: s, endValue: e });
}

function StatCell({ label, value, unit }: { label: string; value: string; unit: string }) {
  return (
    <div className="flex min-w-0 flex-col gap-0.5 rounded-lg border border-slate-200 bg-slate-50/70 px-3 py-2">
      <span className="text-[11px] font-medium text-slate-500">{label}</span>
      <span className="text-base font-semibold tabular-nums text-slate-900">
        {value} <span className="text-[11px] font-normal text-slate-400">{unit}</span>
      </span>
    </div>
  );
}

export function HourlyLapsScatterChart({
  embedded = false,
  workspaceVisible,
  demoPresentationMode,
  allowExitDemo = true,
  onDemoPresentationModeChange,
  liveChartInvalidateKey = "",
  filters,
}: HourlyLapsScatterChartProps) {
  const { t } = useI18n();
  const { alert } = useAppDialog();

  const [shown, setShown] = useState<ScatterSeries[] | null>(null);
  const [showZeroValues, setShowZeroValues] = useState(false);
  const [hiddenNames, setHiddenNames] = useState<ReadonlySet<string>>(() => new Set());
  const [saving, setSaving] = useState(false);
  const loading = shown === null;

  const boxRef = useRef<HTMLDivElement>(null);
  const chartRef = useRef<ChartInstance | null>(null);
  const lastRaw = useRef<unknown[] | null>(null);
  const lastLoadMode = useRef<boolean | null>(null);
  const loadSeq = useRef(0);
  // Bumped by every validation run (a load's or the zero switch's): an older run stops.
  const workSeq = useRef(0);
  const savingRef = useRef(false);
  const showZeroRef = useRef(showZeroValues);
  const hiddenRef = useRef(hiddenNames);
  hiddenRef.current = hiddenNames;

  // Inputs that change every render are read through a ref inside the asynchronous steps.
  const env = useRef({ filters, alert, t, onDemoPresentationModeChange, allowExitDemo });
  env.current = { filters, alert, t, onDemoPresentationModeChange, allowExitDemo };

  /** Validates `raw` in slices with the zero setting of the moment; null when overtaken. */
  const normalize = useCallback(async (raw: unknown[], stillWanted: () => boolean) => {
    const mine = ++workSeq.current;
    const current = () => workSeq.current === mine && stillWanted();
    const n = new SeriesNormalizer(raw, showZeroRef.current);
    while (!n.step(SLICE_POINTS)) {
      await nextTask();
      if (!current()) return null;
    }
    return n;
  }, []);

  const applied = appliedIdsKey(filters.appliedDeviceIds);
  useEffect(() => {
    const token = ++loadSeq.current;
    const isCurrent = () => loadSeq.current === token;
    if (lastLoadMode.current !== demoPresentationMode) setShown(null);
    lastLoadMode.current = demoPresentationMode;
    const { t: tr, alert: show } = env.current;
    const deviceIds = applied === null || applied === "" ? null : applied.split(ID_SEPARATOR);

    (async () => {
      const result = await loadChartSeries({
        demo: demoPresentationMode,
        deviceIds,
        allowExitDemo: env.current.allowExitDemo,
        isCurrent,
        alert: show,
        failText: (error) => tr(demoPresentationMode ? "chart.alert.loadFailDemo" : "chart.alert.loadFailLive", { error }),
        demoEmptyText: tr("chart.alert.demoDatasetEmpty"),
      });
      if (!result || !isCurrent()) return;
      const f = env.current.filters;
      if (result.kind === "empty") {
        lastRaw.current = null;
        workSeq.current++;
        setShown([]);
        f.resetCalendarToEmpty();
        if (result.exitDemo) env.current.onDemoPresentationModeChange?.(false);
        return;
      }
      lastRaw.current = result.raw;
      const n = await normalize(result.raw, isCurrent);
      if (!n || !isCurrent()) return;
      const kept = n.result();
      const bounds = kept.length > 0 ? n.dayBounds() : seriesDayBounds(result.raw);
      setShown(kept);
      if (bounds) env.current.filters.applyChartMetaFromSeries(bounds.day0.getTime(), bounds.maxIdx);
      else env.current.filters.resetCalendarToEmpty();
    })().catch((err) => console.warn(TAG, "load failed", err));

    return () => {
      loadSeq.current++;
    };
  }, [demoPresentationMode, liveChartInvalidateKey, applied, normalize]);

  // Nothing else may start once the page has gone.
  useEffect(() => () => void workSeq.current++, []);

  const onShowZeroValuesChange = useCallback(
    (show: boolean) => {
      setShowZeroValues(show);
      showZeroRef.current = show;
      const raw = lastRaw.current;
      if (!raw || raw.length === 0) return;
      void normalize(raw, () => lastRaw.current === raw).then((n) => {
        if (!n || lastRaw.current !== raw) return;
        const kept = n.result();
        setShown(kept);
        const bounds = n.dayBounds();
        if (bounds) env.current.filters.applyChartMetaFromSeries(bounds.day0.getTime(), bounds.maxIdx);
      });
    },
    [normalize],
  );

  const lo = Math.min(filters.rangeDayIdxFrom, filters.rangeDayIdxTo);
  const hi = Math.max(filters.rangeDayIdxFrom, filters.rangeDayIdxTo);
  const drawn = useMemo(() => (shown ? drawnSeriesInRange(shown, lo, hi) : []), [shown, lo, hi]);
  const pointCount = useMemo(() => countPoints(drawn), [drawn]);
  const yMax = useMemo(
    () => (drawn.length > 0 ? lapsAxisMax(drawn.map((s) => ({ samples: s.points }))) : DEFAULT_LAPS_AXIS_MAX),
    [drawn],
  );
  const texts = useMemo<ChartTexts>(
    () => ({
      dayClock: t("chart.axis.dayClock"),
      lapsDelta: t("chart.axis.lapsDelta"),
      empty: t("chart.empty"),
      captureDate: t("chart.tooltip.captureDate"),
      localTime: t("chart.tooltip.localTime"),
      hod: t("chart.tooltip.hod"),
      lapsInc: t("chart.tooltip.lapsInc"),
    }),
    [t],
  );
  const option = useMemo(
    () => buildScatterOption({ drawn, yMax, demo: demoPresentationMode, texts }),
    [drawn, yMax, demoPresentationMode, texts],
  );
  const stats = useMemo(() => formatLapStats(visibleLapStats(drawn, hiddenNames)), [drawn, hiddenNames]);

  // Names no longer drawn leave the hidden set.
  useEffect(() => {
    setHiddenNames((prev) => {
      if (prev.size === 0) return prev;
      const names = new Set(drawn.map((s) => s.name));
      const next = new Set([...prev].filter((n) => names.has(n)));
      return next.size === prev.size ? prev : next;
    });
  }, [drawn]);

  // The whole option is replaced, then the names hidden through the legend are hidden again.
  // Called when the option changes and when a chart instance is created; each pair of chart
  // and option is set once.
  const latest = useRef({ option, drawn });
  latest.current = { option, drawn };
  const appliedOption = useRef<{ chart: ChartInstance; option: unknown } | null>(null);
  const applyOption = useCallback((chart: ChartInstance) => {
    const { option: next, drawn: series } = latest.current;
    if (chart.isDisposed() || (appliedOption.current?.chart === chart && appliedOption.current.option === next)) return;
    appliedOption.current = { chart, option: next };
    const el = chart.getDom();
    el.dataset.drawn = "false";
    try {
      chart.setOption(next, { notMerge: true });
      fitToBox(chart);
    } catch (err) {
      console.warn(`${TAG} setOption failed`, err);
      return;
    }
    const names = new Set(series.map((s) => s.name));
    queueMicrotask(() => {
      if (chart.isDisposed()) return;
      try {
        for (const name of names) {
          if (hiddenRef.current.has(name)) chart.dispatchAction({ type: "legendUnSelect", name });
        }
        fitToBox(chart);
      } catch (err) {
        console.warn(`${TAG} legend sync failed`, err);
      }
    });
  }, []);

  // The chart instance lives while the page is out of the loading state. Layout effects: the
  // figure never shows a frame whose drawn mark belongs to the previous option.
  useLayoutEffect(() => {
    const el = boxRef.current;
    if (loading || !el) return;
    const chart = createChart(el);
    chartRef.current = chart;
    const observer = new ResizeObserver(() => fitToBox(chart));
    observer.observe(el);
    const onZoom = () =>
      queueMicrotask(() => {
        if (chart.isDisposed()) return;
        try {
          snapZoom(chart);
        } catch {
          // A zoom that cannot be read stays where the user left it.
        }
      });
    const onFinished = () => {
      el.dataset.drawn = "true";
    };
    chart.on("datazoom", onZoom);
    chart.on("finished", onFinished);
    applyOption(chart);
    return () => {
      chart.off("datazoom", onZoom);
      chart.off("finished", onFinished);
      observer.disconnect();
      chart.dispose();
      if (chartRef.current === chart) chartRef.current = null;
    };
  }, [loading, applyOption]);

  useLayoutEffect(() => {
    const chart = chartRef.current;
    if (chart) applyOption(chart);
  }, [option, applyOption]);

  // A chart drawn while its tab was hidden has no size; give it one when the tab shows.
  useEffect(() => {
    if (!workspaceVisible || loading) return;
    let second = 0;
    const first = requestAnimationFrame(() => {
      second = requestAnimationFrame(() => {
        const chart = chartRef.current;
        if (chart) fitToBox(chart);
      });
    });
    return () => {
      cancelAnimationFrame(first);
      cancelAnimationFrame(second);
    };
  }, [workspaceVisible, loading]);

  const toggleName = (name: string) => {
    setHiddenNames((prev) => {
      const next = new Set(prev);
      if (next.has(name)) next.delete(name);
      else next.add(name);
      return next;
    });
    const chart = chartRef.current;
    if (chart && !chart.isDisposed()) chart.dispatchAction({ type: "legendToggleSelect", name });
  };

  const onSave = async () => {
    if (loading || savingRef.current) return;
    const fail = (error: string) => alert(t("chart.saveImageFail", { error }));
    const chart = chartRef.current;
    if (!chart || chart.isDisposed()) {
      await fail(t("chart.saveImageNotReady"));
      return;
    }
    const clickedAt = new Date();
    savingRef.current = true;
    setSaving(true);
    try {
      const b64 = pngBase64FromDataUrl(chart.getDataURL({ type: "png", pixelRatio: 2, backgroundColor: "#ffffff" }));
      if (!b64) {
        await fail(t("chart.saveImageDecodeFail"));
        return;
      }
      const path = await invoke("save_chart_png_save_as", {
        args: { pngBase64: b64, defaultFileName: chartPngFileName(clickedAt) },
      });
      if (path !== null && path !== undefined) await alert(t("export.alertSuccess", { path: String(path) }));
    } catch (err) {
      await fail(String(err));
    } finally {
      savingRef.current = false;
      setSaving(false);
    }
  };

  const saveButton = (
    <button
      type="button"
      aria-label={t("chart.saveImageAria")}
      disabled={loading || saving}
      onClick={onSave}
      className="inline-flex h-9 items-center rounded-lg bg-gradient-to-b from-blue-500 to-blue-600 px-4 text-[13px] font-semibold text-white shadow-sm hover:from-blue-400 hover:to-blue-500 disabled:cursor-not-allowed disabled:opacity-60"
    >
      {saving ? t("chart.saveImageBusy") : t("chart.saveImage")}
    </button>
  );

  const dash = "—";
  const shownStats = loading ? { avg: dash, max: dash, min: dash, std: dash, count: dash } : stats;
  const perHour = t("chart.stats.unitLapsPerHour");

  return (
    <section
      aria-label={t("scatter.ariaBusy")}
      aria-busy={loading}
      className={"flex min-w-0 flex-col gap-4 " + (embedded ? "p-[18px]" : "")}
    >
      <ChartFilterBar
        filters={filters}
        disabled={loading}
        presentation="chartPanel"
        chartPanelTrailing={saveButton}
        showZeroValues={showZeroValues}
        onShowZeroValuesChange={onShowZeroValuesChange}
      />
      <div role="region" aria-label={t("chart.statsBarAria")} className="grid grid-cols-5 gap-3">
        <StatCell label={t("chart.stats.avgLabel")} value={shownStats.avg} unit={perHour} />
        <StatCell label={t("chart.stats.maxLabel")} value={shownStats.max} unit={perHour} />
        <StatCell label={t("chart.stats.minLabel")} value={shownStats.min} unit={perHour} />
        <StatCell label={t("chart.stats.stdLabel")} value={shownStats.std} unit={perHour} />
        <StatCell label={t("chart.stats.countLabel")} value={shownStats.count} unit={t("chart.stats.unitPointsPerHour")} />
      </div>
      <div className="relative">
        <div
          ref={boxRef}
          role="figure"
          aria-label={t("scatter.figure", { count: shown?.length ?? 0 })}
          data-series-count={drawn.length}
          data-points={pointCount}
          className={"h-[420px] min-w-[320px] " + (loading ? "pointer-events-none invisible" : "")}
        />
        {loading ? (
          <div
            role="status"
            aria-label={t("scatter.loading")}
            className="absolute inset-0 animate-pulse rounded-xl bg-slate-100"
          />
        ) : null}
      </div>
      {!loading && drawn.length > 0 ? (
        <div
          role="group"
          aria-label={t("scatter.legendGroup")}
          className="grid max-h-[146px] grid-cols-[repeat(auto-fill,minmax(10rem,1fr))] gap-2 overflow-y-auto"
        >
          {drawn.map((s) => {
            const hidden = hiddenNames.has(s.name);
            return (
              <button
                key={s.deviceId}
                type="button"
                aria-pressed={!hidden}
                title={s.name}
                onClick={() => toggleName(s.name)}
                className={
                  "flex min-w-0 items-center gap-2 rounded-md border border-slate-200 bg-white px-2.5 py-1.5 text-left text-[13px] text-slate-700 hover:bg-slate-50 " +
                  (hidden ? "line-through opacity-45" : "")
                }
              >
                <span className="size-2.5 shrink-0 rounded-full" style={{ background: s.color }} aria-hidden="true" />
                <span className="truncate">{s.name}</span>
              </button>
            );
          })}
        </div>
      ) : null}
    </section>
  );
}

/** The applied ids as one text, so that an equal choice does not reload the chart. */
function appliedIdsKey(ids: readonly string[] | null): string | null {
  return ids === null ? null : ids.join(ID_SEPARATOR);
}

// The BLE scan log window: receives "ble-debug-log" entries while it is open, keeps the most
// recent ones and shows them as text with two filters, plus the GATT throughput summary.
// Nothing of it outlives the window except the identifier history in local storage.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type PointerEvent } from "react";
import { createPortal } from "react-dom";
import { invoke, listen } from "../native";
import { useI18n } from "../i18n/i18n";
import { appendEntry, asLogEntry, paneContent, type BleDebugLogEntry } from "./logModel";
import { formatConnectionMetrics, type BleConnectionMetricsReport } from "./metrics";
import { DeviceIdFilterInput } from "./DeviceIdFilterInput";

export interface BleScanLogModalProps {
  open: boolean;
  onClose: () => void;
  scanActive: boolean;
}

interface Drag {
  startX: number;
  startY: number;
  baseX: number;
  baseY: number;
}

function isMetricsReport(v: unknown): v is BleConnectionMetricsReport {
  return !!v && typeof v === "object" && typeof (v as BleConnectionMetricsReport).gattSampleCount === "number";
}

export default function BleScanLogModal({ open, onClose, scanActive }: BleScanLogModalProps) {
  const { t } = useI18n();
  const tRef = useRef(t);
  tRef.current = t;
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  const [entries, setEntries] = useState<BleDebugLogEntry[]>([]);
  const [ownDevicesOnly, setOwnDevicesOnly] = useState(false);
  const [deviceIdFilter, setDeviceIdFilter] = useState("");
  const [historyRefresh, setHistoryRefresh] = useState(0);
  const [listenError, setListenError] = useState<string | null>(null);
  const [metricsText, setMetricsText] = useState<string | null>(null);
  const [offset, setOffset] = useState({ x: 0, y: 0 });
  const dragRef = useRef<Drag | null>(null);
  const [dragging, setDragging] = useState(false);
  const paneRef = useRef<HTMLPreElement>(null);

  // Every opening starts from a clean window.
  useEffect(() => {
    if (!open) return;
    setOffset({ x: 0, y: 0 });
    dragRef.current = null;
    setDragging(false);
    setHistoryRefresh((n) => n + 1);
    setListenError(null);
    setEntries([]);
    setOwnDevicesOnly(false);
    setDeviceIdFilter("");
    setMetricsText(null);

    let closed = false;
    let unlisten: (() => void) | null = null;
    listen("ble-debug-log", (payload) => {
      if (closed) return;
      const entry = asLogEntry(payload);
      if (entry) setEntries((b) => appendEntry(b, entry));
    }).then(
      (un) => {
        // Closed while the subscription was being set up: end it at once.
        if (closed) un();
        else unlisten = un;
      },
      (err) => {
        if (!closed) setListenError(String(err));
      },
    );

    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onCloseRef.current();
    };
    window.addEventListener("keydown", onKey);
    return () => {
      closed = true;
      unlisten?.();
      window.removeEventListener("keydown", onKey);
    };
  }, [open]);

  const content = useMemo(
    () => paneContent(entries, ownDevicesOnly, deviceIdFilter, scanActive),
    [entries, ownDevicesOnly, deviceIdFilter, scanActive],
  );
  let paneText: string;
  switch (content.kind) {
    case "waitIdle":
      paneText = t("ble.waitIdle");
      break;
    case "preCollect":
      paneText = t("ble.preCollectHint");
      break;
    case "filterIdEmpty":
      paneText = t("ble.filterDeviceIdEmpty", { id: content.id });
      break;
    case "filteredEmpty":
      paneText = t("ble.filteredEmpty");
      break;
    default:
      paneText = content.text;
  }

  // The newest line stays in view whatever the user scrolled to.
  useLayoutEffect(() => {
    const pane = paneRef.current;
    if (pane) pane.scrollTop = pane.scrollHeight;
  }, [paneText]);

  const fetchMetrics = () => {
    invoke("ble_get_connection_metrics").then(
      (report) => {
        if (!isMetricsReport(report)) throw new Error("unexpected answer of ble_get_connection_metrics");
        setMetricsText(formatConnectionMetrics(report, tRef.current));
      },
    ).catch((err) => setMetricsText(tRef.current("ble.metricsFail", { error: String(err) })));
  };

  const onHeaderPointerDown = (e: PointerEvent<HTMLDivElement>) => {
    if (e.target instanceof Element && e.target.closest("button, input, label")) return;
    dragRef.current = { startX: e.clientX, startY: e.clientY, baseX: offset.x, baseY: offset.y };
    setDragging(true);
    e.currentTarget.setPointerCapture?.(e.pointerId);
  };
  const onHeaderPointerMove = (e: PointerEvent<HTMLDivElement>) => {
    const d = dragRef.current;
    if (!d) return;
    setOffset({ x: d.baseX + e.clientX - d.startX, y: d.baseY + e.clientY - d.startY });
  };
  const endDrag = (e: PointerEvent<HTMLDivElement>) => {
    if (!dragRef.current) return;
    dragRef.current = null;
    setDragging(false);
    if (e.currentTarget.hasPointerCapture?.(e.pointerId)) e.currentTarget.releasePointerCapture(e.pointerId);
  };

  if (!open) return null;

  const filterTrimmed = deviceIdFilter.trim();
  const band = listenError !== null
    ? { cls: "border-amber-200 bg-amber-50 text-amber-800", text: t("ble.alertListenFail", { error: listenError }) }
    : !scanActive
      ? { cls: "border-sky-200 bg-sky-50 text-sky-800", text: t("ble.hintNeedsScan") }
      : null;

  return createPortal(
    <div
      className="fixed inset-0 flex items-center justify-center bg-slate-900/40 p-4"
      style={{ zIndex: 10000 }}
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
      data-testid="ble-log-backdrop"
    >
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby="ble-debug-title"
        className="flex w-full max-w-[42rem] flex-col overflow-hidden rounded-xl bg-white shadow-2xl"
        style={{ height: "min(592px, calc(100vh - 2rem))", transform: `translate(${offset.x}px, ${offset.y}px)` }}
      >
        <div
          className={"flex flex-wrap items-center justify-between gap-2 border-b border-slate-200 px-4 py-3 " + (dragging ? "cursor-grabbing" : "cursor-grab")}
          onPointerDown={onHeaderPointerDown}
          onPointerMove={onHeaderPointerMove}
          onPointerUp={endDrag}
          onPointerCancel={endDrag}
          data-testid="ble-log-header"
        >
          <h2 id="ble-debug-title" className="m-0 text-sm font-semibold text-slate-900">
            {t("ble.title")}
          </h2>
          <div className="flex flex-wrap items-center gap-2">
            <label className="flex cursor-pointer items-center gap-1.5 text-xs text-slate-700">
              <input type="checkbox" checked={ownDevicesOnly} onChange={(e) => setOwnDevicesOnly(e.target.checked)} />
              {t("ble.filterDevices")}
            </label>
            <button type="button" onClick={fetchMetrics} className="rounded-md border border-slate-300 bg-white px-2.5 py-1 text-xs font-semibold text-slate-700 hover:bg-slate-50">
              {t("ble.speed")}
            </button>
            <button type="button" onClick={() => setEntries([])} className="rounded-md border border-slate-300 bg-white px-2.5 py-1 text-xs font-semibold text-slate-700 hover:bg-slate-50">
              {t("ble.clearLog")}
            </button>
            <button type="button" onClick={onClose} className="rounded-md bg-slate-800 px-2.5 py-1 text-xs font-semibold text-white hover:bg-slate-700">
              {t("ble.close")}
            </button>
          </div>
        </div>
        {band ? (
          <div className={"border-b px-4 py-2 text-xs " + band.cls} data-testid="ble-log-band">
            {band.text}
          </div>
        ) : null}
        <div className="flex items-center gap-2 border-b border-slate-100 px-4 py-2">
          <span className="shrink-0 text-xs text-slate-600">{t("ble.filterDeviceId")}</span>
          <DeviceIdFilterInput value={deviceIdFilter} onChange={setDeviceIdFilter} refreshToken={historyRefresh} />
          {filterTrimmed !== "" ? (
            <button type="button" onClick={() => setDeviceIdFilter("")} className="shrink-0 rounded-md border border-slate-300 bg-white px-2 py-1 text-xs text-slate-700 hover:bg-slate-50">
              {t("ble.filterDeviceIdClear")}
            </button>
          ) : null}
        </div>
        {metricsText !== null ? (
          <div className="border-b border-slate-200 bg-slate-100 px-4 py-2 text-xs text-slate-700" data-testid="ble-log-metrics">
            {metricsText}
          </div>
        ) : null}
        <pre
          ref={paneRef}
          data-testid="ble-log-pane"
          className="m-0 min-h-0 flex-1 overflow-auto whitespace-pre bg-slate-950 p-3 font-mono text-[11px] leading-relaxed text-green-300"
        >
          {paneText}
        </pre>
      </div>
    </div>,
    document.body,
  );
}

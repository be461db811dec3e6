// Sidebar panel: the interval, the Start/Stop button and the collecting indicator.
import { useEffect, useRef, useState } from "react";
import { invoke } from "../native";
import { useI18n } from "../i18n/i18n";
import { useAppDialog } from "../shell/AppDialog";
import { parseIntervalInput } from "./tick";

export interface CollectionPanelProps {
  collecting: boolean;
  intervalMin: number;
  onIntervalMinChange: (minutes: number) => void;
  demoPresentationMode: boolean;
  demoHydrateBusy: boolean;
  onCollectionChange: (collecting: boolean) => void;
}

/**
 * Which message reports a failed start or stop. The adapter probe's own texts name no
 * command; a text that names a scan command is how the host reports a command it cannot
 * reach, which only happens outside the application window.
 */
export function scanFailureKey(starting: boolean, error: string): "collect.alertBleCheckFail" | "collect.alertBleNeedsWindow" {
  if (starting && error !== "" && !error.includes("ble_start_scan") && !error.includes("ble_stop_scan")) {
    return "collect.alertBleCheckFail";
  }
  return "collect.alertBleNeedsWindow";
}

export function CollectionPanel({
  collecting,
  intervalMin,
  onIntervalMinChange,
  demoPresentationMode,
  demoHydrateBusy,
  onCollectionChange,
}: CollectionPanelProps) {
  const { t } = useI18n();
  const { alert } = useAppDialog();
  const [busy, setBusy] = useState(false);
  const [starting, setStarting] = useState(false);
  const busyRef = useRef(false);
  const [draft, setDraft] = useState(String(intervalMin));

  // Keep the field in step when the interval changes from elsewhere, but leave a draft such
  // as "2." alone while it still means the same number.
  useEffect(() => {
    setDraft((d) => (parseIntervalInput(d) === intervalMin ? d : String(intervalMin)));
  }, [intervalMin]);

  // Opening the demo preview stops collection; a preview closed before the answer keeps it.
  const demoRef = useRef(demoPresentationMode);
  demoRef.current = demoPresentationMode;
  const onChangeRef = useRef(onCollectionChange);
  onChangeRef.current = onCollectionChange;
  useEffect(() => {
    if (!demoPresentationMode) return;
    let current = true;
    invoke("ble_stop_scan")
      .catch(() => {})
      .then(() => {
        if (current && demoRef.current) onChangeRef.current(false);
      });
    return () => {
      current = false;
    };
  }, [demoPresentationMode]);

  const refuseInDemo = () => alert(t("demo.blockedNotice"));

  const onButton = async () => {
    if (busyRef.current) return;
    if (demoPresentationMode) {
      void refuseInDemo();
      return;
    }
    const target = !collecting;
    busyRef.current = true;
    setBusy(true);
    setStarting(target);
    try {
      if (target) {
        await invoke("ble_check_adapter");
        await invoke("ble_start_scan");
      } else {
        await invoke("ble_stop_scan");
      }
      onCollectionChange(target);
    } catch (err) {
      const text = String(err);
      await alert(t(scanFailureKey(target, text), { error: text }));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  const onIntervalInput = (text: string) => {
    if (demoPresentationMode) {
      void refuseInDemo();
      return;
    }
    const minutes = parseIntervalInput(text);
    // The field shows the interval in effect: a text that means another number (empty, 0,
    // negative) gives way to it, while one that means the same number ("2.") is left alone.
    setDraft(text.trim() !== "" && Number(text) === minutes ? text : String(minutes));
    onIntervalMinChange(minutes);
  };

  const label = busy
    ? starting
      ? t("collect.checkingBle")
      : t("collect.processing")
    : collecting
      ? t("collect.stop")
      : t("collect.start");

  return (
    <section className="flex min-h-full flex-col">
      <h2 className="sticky top-0 z-10 m-0 bg-white pb-3 text-sm font-semibold text-slate-900">{t("collect.title")}</h2>
      <label htmlFor="interval-min" className="mb-1.5 block text-xs text-slate-500">
        {t("collect.intervalLabel")}
      </label>
      <input
        id="interval-min"
        type="number"
        min={1}
        step={1}
        value={draft}
        onChange={(e) => onIntervalInput(e.target.value)}
        className="mb-3 w-full rounded-[10px] border border-slate-200 bg-slate-100 px-3 py-2 text-sm text-slate-900 outline-none focus:bg-white focus:ring-2 focus:ring-blue-400"
      />
      <button
        type="button"
        disabled={busy || (demoPresentationMode && demoHydrateBusy)}
        onClick={onButton}
        className="w-full rounded-[10px] bg-gradient-to-b from-blue-500 to-blue-600 px-4 py-2.5 text-sm font-semibold text-white shadow-md shadow-blue-500/25 disabled:cursor-not-allowed disabled:opacity-60"
      >
        {label}
      </button>
      {collecting && !busy && !demoPresentationMode ? (
        <>
          <div className="min-h-3 flex-1" />
          <CollectingIndicator />
        </>
      ) : null}
    </section>
  );
}

function CollectingIndicator() {
  const { t } = useI18n();
  return (
    <output
      aria-live="polite"
      aria-label={t("collect.collectingAria")}
      title={t("collect.collectingSubtitle")}
      className="relative block overflow-hidden rounded-[10px] border border-slate-200 bg-white py-2.5 pl-4 pr-3"
    >
      <span className="absolute inset-y-0 left-0 w-1 bg-emerald-500" aria-hidden="true" />
      <span className="flex items-center gap-2">
        <span className="collect-pulse inline-block h-[7px] w-[7px] rounded-full bg-emerald-500" aria-hidden="true" />
        <span className="text-[13px] font-semibold text-slate-900">{t("collect.collectingTitle")}</span>
      </span>
      <span className="mt-0.5 block text-[11px] text-slate-500">{t("collect.indicatorSecondary")}</span>
    </output>
  );
}

// The Devices tab: one row per device of the rows it is given, with the actions that reach a
// device over Bluetooth (rename, LED flash, clock sync), the collect switch and removal. The
// table keeps no device data; it holds only the state of the actions in flight.
import { lazy, Suspense, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { invoke, listen } from "../native";
import { useI18n, type TextKey } from "../i18n/i18n";
import { useAppDialog } from "../shell/AppDialog";
import type { DeviceListRow } from "../collection/types";
import { checkDeviceName, DASH, DEVICE_NAME_MAX, formatCount, formatSpeed, isReplyTimeout } from "./deviceFormat";
import { SignalCell } from "./SignalCell";
import { Toast } from "./Toast";
import { BulbIcon, CheckIcon, CrossIcon, PencilIcon, SyncIcon } from "./icons";

const BleScanLogModal = lazy(() => import("../bleLog/BleScanLogModal"));

export interface DeviceTableProps {
  rows: DeviceListRow[];
  scanActive?: boolean;
  embedded?: boolean;
  demoPresentationMode?: boolean;
  onCollectChange?: (id: string, collect: boolean) => void;
  onRemoveDevice?: (id: string) => Promise<void> | void;
}

const SYNC_TOAST_MS = 2500;

export function DeviceTable({
  rows,
  scanActive = false,
  embedded = false,
  demoPresentationMode = false,
  onCollectChange,
  onRemoveDevice,
}: DeviceTableProps) {
  const { t } = useI18n();
  const { alert, confirm } = useAppDialog();

  const [editingId, setEditingId] = useState<string | null>(null);
  const [nameDraft, setNameDraft] = useState("");
  const [savingNameId, setSavingNameId] = useState<string | null>(null);
  const [connectingId, setConnectingId] = useState<string | null>(null);
  const [flashingId, setFlashingId] = useState<string | null>(null);
  const [syncingId, setSyncingId] = useState<string | null>(null);
  const [connectingToastOpen, setConnectingToastOpen] = useState(false);
  const [syncAnswer, setSyncAnswer] = useState<string | null>(null);
  const [logWindowOpen, setLogWindowOpen] = useState(false);

  const rowsRef = useRef(rows);
  rowsRef.current = rows;
  const editingRef = useRef(editingId);
  editingRef.current = editingId;
  const savingRef = useRef(false);

  useEffect(() => {
    let ended = false;
    let unlisten: (() => void) | null = null;
    listen<{ deviceId?: unknown }>("flash-led-started", (p) => {
      if (ended || !p || typeof p.deviceId !== "string") return;
      setFlashingId(p.deviceId);
      setConnectingToastOpen(false);
    }).then(
      (un) => {
        if (ended) un();
        else unlisten = un;
      },
      () => {
        // Flashes then run without the animation.
      },
    );
    return () => {
      ended = true;
      unlisten?.();
    };
  }, []);

  const anyBusy = connectingId !== null || syncingId !== null || savingNameId !== null;
  const online = rows.filter((r) => r.live).length;

  const demoNotice = () => void alert(t("demo.blockedNotice"));

  /** Checks shared by rename, flash and sync; false when the action must not start. */
  const passesGuards = (id: string, needScanKey: TextKey): boolean => {
    if (demoPresentationMode) {
      demoNotice();
      return false;
    }
    if (!scanActive) {
      void alert(t(needScanKey));
      return false;
    }
    const row = rowsRef.current.find((r) => r.id === id);
    if (row && !row.live) {
      void alert(t("devices.offlineHint"));
      return false;
    }
    if (row && !row.initReady) {
      void alert(t("devices.initBlockedHint"));
      return false;
    }
    return true;
  };

  const openEditor = (row: DeviceListRow) => {
    setEditingId(row.id);
    setNameDraft(row.name);
  };

  const saveName = async (id: string) => {
    if (savingRef.current) return;
    if (!passesGuards(id, "devices.needScanShort")) return;
    const check = checkDeviceName(nameDraft);
    if (!check.ok) {
      if (check.kind === "TOO_LONG") void alert(t("devices.name.longTpl", { max: check.max }));
      else void alert(t(check.kind === "EMPTY" ? "devices.name.empty" : "devices.name.slash"));
      return;
    }
    savingRef.current = true;
    setSavingNameId(id);
    try {
      await invoke("ble_set_device_name", { deviceId: id, name: check.value });
      setEditingId(null);
    } catch (err) {
      await alert(t("devices.renameFail", { error: String(err) }));
    } finally {
      savingRef.current = false;
      setSavingNameId(null);
    }
  };

  const flash = async (id: string) => {
    if (!passesGuards(id, "devices.needScanFlash")) return;
    setConnectingId(id);
    setFlashingId(null);
    try {
      const connected = await invoke("ble_is_device_connected", { deviceId: id });
      if (connected === false) setConnectingToastOpen(true);
      await invoke("ble_flash_device_led", { deviceId: id });
    } catch (err) {
      const text = String(err);
      if (!isReplyTimeout(text)) await alert(t("devices.flashFail", { msg: text }));
    } finally {
      setConnectingToastOpen(false);
      setConnectingId(null);
      setFlashingId(null);
    }
  };

  const syncTime = async (id: string) => {
    if (!passesGuards(id, "devices.needScanSync")) return;
    setSyncingId(id);
    try {
      const answer = await invoke("ble_sync_device_time", { deviceId: id });
      setSyncAnswer(typeof answer === "string" ? answer : answer == null ? "" : String(answer));
    } catch (err) {
      await alert(t("devices.syncFail", { error: String(err) }));
    } finally {
      setSyncingId(null);
    }
  };

  const remove = async (row: DeviceListRow) => {
    if (demoPresentationMode) {
      demoNotice();
      return;
    }
    if (!onRemoveDevice) return;
    const ok = await confirm(t("devices.removeConfirm", { name: row.name }), {
      confirmText: t("devices.removeConfirmYes"),
      cancelText: t("devices.cancel"),
    });
    if (!ok) return;
    if (editingRef.current === row.id) setEditingId(null);
    try {
      await onRemoveDevice(row.id);
    } catch {
      // The list owner reports its own failures; the table has nothing to add.
    }
  };

  const openLog = () => {
    if (demoPresentationMode) {
      demoNotice();
      return;
    }
    setLogWindowOpen(true);
  };

  const cellPad = "px-3.5 py-3";
  const narrowPad = "px-2 py-3";

  return (
    <div
      className={
        "flex min-h-0 flex-1 flex-col " +
        (embedded
          ? ""
          : "rounded-[14px] border border-slate-200/80 bg-white shadow-[0_1px_2px_rgba(15,23,42,0.06),0_8px_24px_rgba(15,23,42,0.06)]")
      }
    >
      <div className="flex flex-wrap items-center gap-3 border-b border-slate-200/80 bg-gradient-to-b from-white to-slate-50 px-[18px] py-4">
        <h2 className="m-0 text-lg font-bold text-slate-900">{t("devices.title")}</h2>
        <span className="rounded-full bg-slate-100 px-2.5 py-0.5 text-xs font-semibold tabular-nums text-slate-600" data-testid="device-count-badge">
          {t("devices.countBadgeTpl", { count: rows.length, online, offline: rows.length - online })}
        </span>
        {demoPresentationMode ? (
          <span className="rounded-full bg-violet-100 px-2.5 py-0.5 text-xs font-semibold text-violet-700">{t("devices.demoBadge")}</span>
        ) : null}
      </div>

      <div className="min-h-0 flex-1 overflow-auto">
        <table className="w-full border-collapse text-left">
          <thead className="sticky top-0 z-10 bg-white">
            <tr className="text-[11px] font-bold uppercase tracking-wide text-slate-500">
              <th className={`${narrowPad} w-[3.25rem] text-center`}>{t("devices.th.collect")}</th>
              <th className={cellPad}>{t("devices.th.name")}</th>
              <th className={`${cellPad} whitespace-nowrap`}>{t("devices.th.signal")}</th>
              <th className={`${cellPad} text-right`}>{t("devices.th.incremental")}</th>
              <th className={`${cellPad} text-right`}>{t("devices.th.today")}</th>
              <th className={`${cellPad} text-right`}>{t("devices.th.speed")}</th>
              <th className={cellPad}>{t("devices.th.updated")}</th>
              <th className={`${cellPad} text-center`}>{t("devices.th.sync")}</th>
              <th className={`${narrowPad} w-14 text-center`}>{t("devices.th.flash")}</th>
              <th className={`${narrowPad} min-w-[6.75rem] text-center`}>{t("devices.th.syncTime")}</th>
              <th className={`${narrowPad} w-[2.75rem] text-center`}>{t("devices.th.remove")}</th>
            </tr>
          </thead>
          <tbody>
            {rows.length === 0 ? (
              <tr>
                <td colSpan={11} className="py-10 text-center text-sm text-slate-500">
                  {t("devices.noDevicesTitle")}
                </td>
              </tr>
            ) : (
              rows.map((row) => {
                const offline = !row.live;
                const locked = offline || demoPresentationMode || anyBusy || !row.initReady;
                const muted = offline ? "text-slate-400" : "";
                const name = row.name;
                const editing = editingId === row.id;
                const saving = savingNameId === row.id;
                const collectChecked = row.collect !== false;
                const collectDisabled = offline || demoPresentationMode || !onCollectChange;

                const renameTitle = offline
                  ? t("devices.offlineHint")
                  : row.initReady
                    ? t("devices.renameTitleIdle")
                    : t("devices.initBlockedHint");

                let ledTitle: string;
                let ledAria: string;
                if (offline) {
                  ledTitle = ledAria = t("devices.offlineHint");
                } else if (!row.initReady) {
                  ledTitle = t("devices.initBlockedHint");
                  ledAria = t("devices.flashAria.ariaSyncingNameTpl", { name });
                } else if (flashingId === row.id) {
                  ledTitle = t("devices.flash.running");
                  ledAria = t("devices.flashAria.ariaFlashingNameTpl", { name });
                } else if (connectingId === row.id) {
                  ledTitle = t("devices.flash.connectingShort");
                  ledAria = t("devices.flashAria.ariaConnectingNameTpl", { name });
                } else {
                  ledTitle = t("devices.flash.idle");
                  ledAria = t("devices.flashAria.ariaIdleNameTpl", { name });
                }
                const syncTitle = offline
                  ? t("devices.offlineHint")
                  : row.initReady
                    ? t("devices.syncTimeTitleLong")
                    : t("devices.initBlockedHint");
                const connectingHere = connectingId === row.id;

                const onEditorKey = (e: KeyboardEvent<HTMLInputElement>) => {
                  // With an input method (Chinese names), Enter and Escape first end the
                  // composition; only a key pressed outside one saves or cancels. WebKit marks
                  // such a key with the key code 229 rather than the composing flag.
                  if (e.nativeEvent.isComposing || e.keyCode === 229) return;
                  if (e.key === "Enter") {
                    e.preventDefault();
                    void saveName(row.id);
                  } else if (e.key === "Escape") {
                    e.preventDefault();
                    setEditingId(null);
                  }
                };

                return (
                  <tr
                    key={row.id}
                    data-row-id={row.id}
                    title={offline ? t("devices.offlineHint") : undefined}
                    className={"border-b border-slate-100 " + (offline ? "bg-slate-50/90" : "")}
                  >
                    <td className={`${narrowPad} text-center`}>
                      <button
                        type="button"
                        role="checkbox"
                        aria-checked={collectChecked}
                        aria-label={t("devices.collectAriaTpl", { name })}
                        title={collectChecked ? t("devices.collectOnHint") : t("devices.collectOffHint")}
                        disabled={collectDisabled}
                        onClick={() => onCollectChange?.(row.id, !collectChecked)}
                        className={
                          "inline-flex h-[18px] w-[18px] items-center justify-center rounded-[5px] border outline-none focus-visible:ring-2 focus-visible:ring-[#1890ff]/45 disabled:cursor-not-allowed disabled:opacity-50 " +
                          (collectChecked ? "border-[#1890ff] bg-[#1890ff] text-white" : "border-slate-300 bg-white")
                        }
                      >
                        {collectChecked ? <CheckIcon /> : null}
                      </button>
                    </td>
                    <td className={`${cellPad} max-w-[220px]`}>
                      {editing ? (
                        <div className="flex flex-col gap-1.5">
                          <input
                            autoFocus
                            type="text"
                            value={nameDraft}
                            disabled={saving}
                            aria-label={t("devices.editNameDeviceTpl", { id: row.id })}
                            onChange={(e) => setNameDraft(e.target.value)}
                            onKeyDown={onEditorKey}
                            className="w-full rounded-md border border-slate-300 px-2 py-1 text-sm outline-none focus:ring-2 focus:ring-blue-400"
                          />
                          <div className="flex items-center gap-1.5">
                            <button
                              type="button"
                              disabled={saving}
                              onClick={() => void saveName(row.id)}
                              className="rounded-md bg-blue-600 px-2.5 py-1 text-[11px] font-semibold text-white disabled:opacity-50"
                            >
                              {saving ? t("devices.renameSaving") : t("devices.renameSave")}
                            </button>
                            <button
                              type="button"
                              disabled={saving}
                              onClick={() => setEditingId(null)}
                              className="rounded-md border border-slate-300 px-2.5 py-1 text-[11px] font-semibold text-slate-700 disabled:opacity-50"
                            >
                              {t("devices.cancel")}
                            </button>
                            <span className="text-[10px] text-slate-400">{t("devices.maxCharsTpl", { max: DEVICE_NAME_MAX })}</span>
                          </div>
                        </div>
                      ) : (
                        <div className="flex min-w-0 items-center gap-1">
                          <span className={"truncate text-sm font-semibold " + (muted || "text-slate-900")} data-testid="device-name">
                            {name}
                          </span>
                          <button
                            type="button"
                            disabled={locked}
                            title={renameTitle}
                            aria-label={t("devices.modifyNameAriaTpl", { name })}
                            onClick={() => openEditor(row)}
                            className="inline-flex h-6 w-6 shrink-0 items-center justify-center rounded text-slate-500 hover:bg-slate-100 disabled:cursor-not-allowed disabled:opacity-40"
                          >
                            <PencilIcon />
                          </button>
                        </div>
                      )}
                      <div className={"mt-0.5 truncate font-mono text-[11px] " + (muted || "text-slate-500")} title={row.id}>
                        {t("devices.row.idPrefix")}: {row.id}
                      </div>
                    </td>
                    <td className={`${cellPad} whitespace-nowrap`}>
                      <SignalCell rssi={row.rssi} muted={offline} />
                    </td>
                    <td className={`${cellPad} text-right text-sm font-semibold tabular-nums ${muted || "text-slate-900"}`}>
                      {formatCount(row.incremental)}
                    </td>
                    <td className={`${cellPad} text-right text-sm font-semibold tabular-nums ${muted || "text-slate-900"}`}>
                      {formatCount(row.todayCount)}
                    </td>
                    <td className={`${cellPad} whitespace-nowrap text-right font-mono text-xs ${muted || "text-slate-700"}`}>
                      {formatSpeed(row.speed, t("devices.speedLapsMin"))}
                    </td>
                    <td
                      className={`${cellPad} whitespace-nowrap font-mono text-xs ${row.updatedAt && !offline ? "text-slate-900" : "text-slate-400"}`}
                    >
                      {row.updatedAt ?? DASH}
                    </td>
                    <td className={`${cellPad} text-center`}>
                      {offline ? (
                        <span className="rounded-full bg-slate-100 px-2 py-0.5 text-[11px] font-semibold text-slate-500">{t("devices.syncBadgeOffline")}</span>
                      ) : row.initReady ? (
                        <span className="rounded-full bg-emerald-50 px-2 py-0.5 text-[11px] font-semibold text-emerald-700">{t("devices.syncBadgeReady")}</span>
                      ) : (
                        <span className="rounded-full bg-amber-50 px-2 py-0.5 text-[11px] font-semibold text-amber-700">{t("devices.syncBadgePending")}</span>
                      )}
                    </td>
                    <td className={`${narrowPad} text-center`}>
                      <button
                        type="button"
                        disabled={locked}
                        aria-busy={connectingHere || undefined}
                        title={ledTitle}
                        aria-label={ledAria}
                        onClick={() => void flash(row.id)}
                        className={
                          "inline-flex h-9 w-9 items-center justify-center rounded-[10px] border border-slate-200 bg-white text-slate-600 hover:bg-slate-50 disabled:cursor-not-allowed " +
                          (connectingHere ? "disabled:opacity-100" : "disabled:opacity-50")
                        }
                      >
                        <BulbIcon className={flashingId === row.id ? "animate-flash-led" : undefined} />
                      </button>
                    </td>
                    <td className={`${narrowPad} text-center`}>
                      <button
                        type="button"
                        disabled={locked}
                        title={syncTitle}
                        aria-label={t("devices.syncTimeAriaTpl", { name })}
                        onClick={() => void syncTime(row.id)}
                        className="inline-flex min-h-9 items-center justify-center gap-1.5 whitespace-nowrap rounded-[10px] border border-slate-200 bg-white px-2.5 text-[11px] font-semibold text-slate-700 hover:bg-slate-50 disabled:cursor-not-allowed disabled:opacity-50"
                      >
                        <SyncIcon />
                        {syncingId === row.id ? t("devices.syncTimeBusy") : t("devices.syncTimeButton")}
                      </button>
                    </td>
                    <td className={`${narrowPad} text-center`}>
                      <button
                        type="button"
                        disabled={demoPresentationMode || !onRemoveDevice || anyBusy}
                        title={t("devices.removeTitle")}
                        aria-label={t("devices.removeAriaTpl", { name })}
                        onClick={() => void remove(row)}
                        className="inline-flex h-9 w-9 items-center justify-center rounded-[10px] text-slate-400 hover:bg-red-50 hover:text-red-600 disabled:cursor-not-allowed disabled:opacity-50"
                      >
                        <CrossIcon />
                      </button>
                    </td>
                  </tr>
                );
              })
            )}
          </tbody>
        </table>
      </div>

      <div className="flex justify-center border-t border-slate-200 bg-slate-50/70 px-4 py-2.5">
        <button
          type="button"
          disabled={anyBusy}
          onClick={openLog}
          className="rounded-md border border-slate-300 bg-white px-3 py-1.5 text-xs font-semibold text-slate-700 hover:bg-slate-50 disabled:cursor-not-allowed disabled:opacity-50"
        >
          {t("devices.footerDebug")}
        </button>
      </div>

      <Toast open={connectingToastOpen} message={t("devices.connectingToast")} variant="loading" />
      <Toast
        open={syncAnswer !== null}
        message={syncAnswer ?? ""}
        variant="success"
        autoHideMs={SYNC_TOAST_MS}
        onClose={() => setSyncAnswer(null)}
      />

      {logWindowOpen ? (
        <Suspense fallback={null}>
          <BleScanLogModal open onClose={() => setLogWindowOpen(false)} scanActive={scanActive} />
        </Suspense>
      ) : null}
    </div>
  );
}

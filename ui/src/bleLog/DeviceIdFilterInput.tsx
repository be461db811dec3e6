// The device-identifier filter of the BLE scan log, with its remembered history.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useI18n } from "../i18n/i18n";
import {
  addToDeviceIdHistory,
  clearDeviceIdHistory,
  loadDeviceIdHistory,
  removeFromDeviceIdHistory,
} from "./history";

export interface DeviceIdFilterInputProps {
  value: string;
  onChange: (value: string) => void;
  /** Changing it makes the input read the stored history again. */
  refreshToken?: number;
}

/** Keeps a press on a list control from taking the focus (and so committing) the input. */
const keepFocus = (e: { preventDefault: () => void }) => e.preventDefault();

export function DeviceIdFilterInput({ value, onChange, refreshToken = 0 }: DeviceIdFilterInputProps) {
  const { t } = useI18n();
  const [history, setHistory] = useState<string[]>(() => loadDeviceIdHistory());
  const [open, setOpen] = useState(false);
  const wrapRef = useRef<HTMLDivElement>(null);
  const historyRef = useRef(history);
  historyRef.current = history;

  useEffect(() => {
    setHistory(loadDeviceIdHistory());
  }, [refreshToken]);

  const commit = (text: string) => setHistory(addToDeviceIdHistory(text, historyRef.current));

  const listShown = open && history.length > 0;

  useEffect(() => {
    if (!listShown) return;
    const onPointer = (e: MouseEvent) => {
      if (wrapRef.current && e.target instanceof Node && !wrapRef.current.contains(e.target)) setOpen(false);
    };
    // Escape closes only the list; stopping it here keeps the window open.
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      setOpen(false);
    };
    document.addEventListener("mousedown", onPointer);
    window.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("mousedown", onPointer);
      window.removeEventListener("keydown", onKey, true);
    };
  }, [listShown]);

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") {
      e.preventDefault();
      commit(value);
    }
  };

  const needle = value.trim().toLowerCase();
  const matches = history.filter((h) => needle === "" || h.toLowerCase().includes(needle));

  return (
    <div ref={wrapRef} className="relative min-w-0 flex-1">
      <input
        type="text"
        value={value}
        placeholder={t("ble.filterDeviceIdPlaceholder")}
        spellCheck={false}
        autoComplete="off"
        autoCorrect="off"
        autoCapitalize="off"
        aria-label={t("ble.filterDeviceId")}
        onChange={(e) => onChange(e.target.value)}
        onBlur={() => commit(value)}
        onKeyDown={onKeyDown}
        className="w-full rounded-md border border-slate-300 bg-white py-1 pl-2 pr-8 font-mono text-xs outline-none focus:ring-2 focus:ring-blue-400"
      />
      {history.length > 0 ? (
        <button
          type="button"
          aria-label={t("ble.filterDeviceIdHistoryOpen")}
          aria-expanded={listShown}
          onMouseDown={keepFocus}
          onClick={() => setOpen((o) => !o)}
          className="absolute right-1 top-1/2 inline-flex h-6 w-6 -translate-y-1/2 items-center justify-center rounded text-slate-500 hover:bg-slate-100"
        >
          <svg
            width="12"
            height="12"
            viewBox="0 0 24 24"
            aria-hidden="true"
            className={listShown ? "rotate-180" : ""}
            fill="none"
            stroke="currentColor"
            strokeWidth="2.5"
            strokeLinecap="round"
          >
            <path d="M6 9l6 6 6-6" />
          </svg>
        </button>
      ) : null}
      {listShown ? (
        <div
          role="listbox"
          aria-label={t("ble.filterDeviceIdHistoryOpen")}
          className="absolute left-0 right-0 top-full z-20 mt-1 max-h-[10rem] overflow-y-auto rounded-md border border-slate-200 bg-white py-1 shadow-lg"
        >
          {matches.length === 0 ? (
            <div className="px-2 py-1 text-xs text-slate-400">{t("ble.filterDeviceIdHistoryNoMatch")}</div>
          ) : (
            matches.map((entry) => (
              <div key={entry} className="flex items-center gap-1 px-1">
                <button
                  type="button"
                  role="option"
                  aria-selected={entry === value}
                  onMouseDown={keepFocus}
                  onClick={() => {
                    onChange(entry);
                    commit(entry);
                    setOpen(false);
                  }}
                  className="min-w-0 flex-1 truncate rounded px-1.5 py-1 text-left font-mono text-xs text-slate-700 hover:bg-slate-100"
                >
                  {entry}
                </button>
                <button
                  type="button"
                  aria-label={t("ble.filterDeviceIdHistoryRemove", { id: entry })}
                  onMouseDown={keepFocus}
                  onClick={() => setHistory(removeFromDeviceIdHistory(entry, historyRef.current))}
                  className="inline-flex h-5 w-5 shrink-0 items-center justify-center rounded text-slate-400 hover:bg-red-50 hover:text-red-600"
                >
                  ×
                </button>
              </div>
            ))
          )}
          <div className="mt-1 border-t border-slate-100 px-1 pt-1">
            <button
              type="button"
              onMouseDown={keepFocus}
              onClick={() => setHistory(clearDeviceIdHistory())}
              className="w-full rounded px-1.5 py-1 text-left text-xs text-slate-500 hover:bg-slate-100"
            >
              {t("ble.filterDeviceIdHistoryClearAll")}
            </button>
          </div>
        </div>
      ) : null}
    </div>
  );
}

// Collection state of the root component: the collection run (timer, device events, ticks),
// the live device rows with their collect switch and removal, the stored rows loaded at
// start, and the demo presentation. The tick reads everything through refs so that two ticks
// in quick succession (a timer tick and an advert-driven one) never see stale values.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { invoke, isInsideApp, listen, type Unlisten } from "../native";
import {
  applyAdvertInPlace,
  collectTick,
  liveChartInvalidateKey,
  mapDemoTableRows,
  mapStoredTableRows,
  rowsAtRunStart,
  tickPeriodMs,
  toLocalTimeText,
} from "./tick";
import { asDeviceNamePayload, asTalloDevicePayload } from "./events";
import type { DemoDeviceTableRow, DeviceListRow, DeviceTableRow, TalloDevicePayload } from "./types";

export interface CollectionOptions {
  /** Shows a message and resolves when it is dismissed. */
  alert: (message: string) => Promise<void>;
  /** Text of the failed demo load, given the error text. */
  demoLoadFailText: (error: string) => string;
  /** Clock of the ticks; replaceable in tests. */
  now?: () => Date;
}

function expectArray<T>(value: unknown, what: string): T[] {
  if (!Array.isArray(value)) throw new Error(`unexpected answer of ${what}`);
  return value as T[];
}

/** Subscribes to several events; the returned function ends whatever got established. */
function subscribeAll(subs: Array<[string, (payload: unknown) => void]>): () => void {
  let ended = false;
  const unlistens: Unlisten[] = [];
  for (const [event, handler] of subs) {
    listen(event, (p) => {
      if (!ended) handler(p);
    }).then(
      (un) => {
        // A run that ended while the subscription was being set up ends it at once.
        if (ended) un();
        else unlistens.push(un);
      },
      () => {
        // Without the subscription the run sees no device events; nothing else to do.
      },
    );
  }
  return () => {
    ended = true;
    for (const un of unlistens.splice(0)) un();
  };
}

export function useCollection({ alert, demoLoadFailText, now = () => new Date() }: CollectionOptions) {
  const [collecting, setCollecting] = useState(false);
  const [intervalMin, setIntervalMin] = useState(1);
  const [demoPreviewOpen, setDemoPreviewOpen] = useState(false);
  const [demoHydrateBusy, setDemoHydrateBusy] = useState(false);
  const [liveRows, setLiveRowsState] = useState<DeviceListRow[]>([]);
  const [demoRows, setDemoRows] = useState<DeviceListRow[]>([]);

  const liveRowsRef = useRef<DeviceListRow[]>([]);
  const latestAdverts = useRef(new Map<string, TalloDevicePayload>());
  const lastCounts = useRef(new Map<string, number>());
  const shownIds = useRef(new Set<string>());
  const hiddenIds = useRef(new Set<string>());
  const storedRowsLoaded = useRef(false);
  const intervalRef = useRef(intervalMin);
  const demoRef = useRef(demoPreviewOpen);
  const nowRef = useRef(now);
  intervalRef.current = intervalMin;
  demoRef.current = demoPreviewOpen;
  nowRef.current = now;

  const alertRef = useRef(alert);
  const demoLoadFailRef = useRef(demoLoadFailText);
  alertRef.current = alert;
  demoLoadFailRef.current = demoLoadFailText;

  const setLiveRows = useCallback((rows: DeviceListRow[]) => {
    liveRowsRef.current = rows;
    setLiveRowsState(rows);
  }, []);

  const updateRow = useCallback(
    (id: string, change: (row: DeviceListRow) => DeviceListRow) => {
      const rows = liveRowsRef.current;
      if (!rows.some((r) => r.id === id)) return;
      setLiveRows(rows.map((r) => (r.id === id ? change(r) : r)));
    },
    [setLiveRows],
  );

  const runTick = useCallback(() => {
    if (demoRef.current) return;
    const result = collectTick({
      rows: liveRowsRef.current,
      adverts: latestAdverts.current,
      lastCounts: lastCounts.current,
      hiddenIds: hiddenIds.current,
      intervalMin: intervalRef.current,
      tickTime: toLocalTimeText(nowRef.current()),
    });
    lastCounts.current = result.lastCounts;
    shownIds.current = result.shownIds;
    setLiveRows(result.rows);
    if (result.samples.length > 0) {
      // Not awaited: a lost batch is not retried, the next tick sends its own.
      invoke("append_device_samples", { samples: result.samples }).catch(() => {});
    }
  }, [setLiveRows]);

  // A collection run: fresh memory, rows offline, device events subscribed.
  useEffect(() => {
    if (!collecting) return;
    latestAdverts.current.clear();
    lastCounts.current = new Map();
    shownIds.current = new Set();
    setLiveRows(rowsAtRunStart(liveRowsRef.current));

    const end = subscribeAll([
      [
        "tallo-device",
        (raw) => {
          const p = asTalloDevicePayload(raw);
          if (!p) return;
          if (hiddenIds.current.has(p.id)) {
            hiddenIds.current.delete(p.id);
            invoke("unhide_device_from_list", { deviceId: p.id }).catch(() => {});
          }
          latestAdverts.current.set(p.id, p);
          if (shownIds.current.has(p.id)) updateRow(p.id, (r) => applyAdvertInPlace(r, p));
          else runTick();
        },
      ],
      [
        "device-name-updated",
        (raw) => {
          const p = asDeviceNamePayload(raw);
          if (!p) return;
          const a = latestAdverts.current.get(p.deviceId);
          if (a) latestAdverts.current.set(p.deviceId, { ...a, name: p.name });
          updateRow(p.deviceId, (r) => ({ ...r, name: p.name }));
        },
      ],
      [
        "device-init-ready",
        (raw) => {
          const p = asDeviceNamePayload(raw);
          if (!p) return;
          const named = <T extends { name: string; initReady: boolean }>(x: T): T => ({
            ...x,
            initReady: true,
            name: p.name !== "" ? p.name : x.name,
          });
          const a = latestAdverts.current.get(p.deviceId);
          if (a) latestAdverts.current.set(p.deviceId, named(a));
          updateRow(p.deviceId, named);
        },
      ],
    ]);
    return () => {
      end();
      latestAdverts.current.clear();
    };
  }, [collecting, runTick, setLiveRows, updateRow]);

  // A run can end without the page asking (Bluetooth went away, scanning was refused); the
  // native side says so, and the button goes back to Start.
  useEffect(() => {
    if (!isInsideApp()) return;
    return subscribeAll([["ble-scan-ended", () => setCollecting(false)]]);
  }, []);

  // The timer restarts with a full new period whenever the interval changes.
  useEffect(() => {
    if (!collecting) return;
    const timer = window.setInterval(runTick, tickPeriodMs(intervalMin));
    return () => window.clearInterval(timer);
  }, [collecting, intervalMin, runTick]);

  // Stored rows, once, whenever the live presentation is shown and they are not loaded yet.
  useEffect(() => {
    if (demoPreviewOpen || storedRowsLoaded.current) return;
    if (!isInsideApp()) return;
    let current = true;
    Promise.all([invoke("get_device_table_rows"), invoke("list_hidden_device_ids")]).then(
      ([rows, hidden]) => {
        if (!current) return;
        storedRowsLoaded.current = true;
        try {
          const mapped = mapStoredTableRows(expectArray<DeviceTableRow>(rows, "get_device_table_rows"));
          const ids = expectArray<unknown>(hidden, "list_hidden_device_ids").filter(
            (x): x is string => typeof x === "string",
          );
          hiddenIds.current = new Set(ids);
          setLiveRows(mapped);
        } catch {
          // A malformed answer counts as a failed load: the list stays as it is.
        }
      },
      () => {
        if (current) storedRowsLoaded.current = true;
      },
    );
    return () => {
      current = false;
    };
  }, [demoPreviewOpen, setLiveRows]);

  // Demo presentation: load (and first create) the demo dataset while the preview is open.
  useEffect(() => {
    if (!demoPreviewOpen) {
      setDemoRows([]);
      setDemoHydrateBusy(false);
      return;
    }
    let current = true;
    setDemoHydrateBusy(true);
    (async () => {
      try {
        await invoke("demo_ensure_dataset");
        const rows = await invoke("demo_get_device_table_rows");
        if (!current) return;
        setDemoRows(mapDemoTableRows(expectArray<DemoDeviceTableRow>(rows, "demo_get_device_table_rows")));
      } catch (err) {
        if (!current) return;
        await alertRef.current(demoLoadFailRef.current(String(err)));
        if (!current) return;
        setDemoRows([]);
        setDemoPreviewOpen(false);
      } finally {
        if (current) setDemoHydrateBusy(false);
      }
    })();
    return () => {
      current = false;
    };
  }, [demoPreviewOpen]);

  const onCollectChange = useCallback(
    (id: string, collect: boolean) => updateRow(id, (r) => ({ ...r, collect })),
    [updateRow],
  );

  const onRemoveDevice = useCallback(
    async (id: string) => {
      hiddenIds.current.add(id);
      latestAdverts.current.delete(id);
      shownIds.current.delete(id);
      lastCounts.current.delete(id);
      setLiveRows(liveRowsRef.current.filter((r) => r.id !== id));
      try {
        await invoke("hide_device_from_list", { deviceId: id });
      } catch {
        // The list changes anyway; the stored hidden list is read again at the next start.
      }
    },
    [setLiveRows],
  );

  const onStopCollecting = useCallback(async () => {
    try {
      await invoke("ble_stop_scan");
    } catch {
      // Collection is shown as stopped whatever the native side answered.
    }
    setCollecting(false);
  }, []);

  const onAfterLiveClear = useCallback(() => {
    hiddenIds.current = new Set();
    storedRowsLoaded.current = false;
    setLiveRows([]);
  }, [setLiveRows]);

  const onAfterDemoClear = useCallback(() => setDemoPreviewOpen(false), []);
  const onToggleDemoPreview = useCallback(() => setDemoPreviewOpen((v) => !v), []);

  const demoPresentationMode = demoPreviewOpen;
  const chartKey = useMemo(() => liveChartInvalidateKey(liveRows), [liveRows]);

  return {
    collecting,
    setCollecting,
    intervalMin,
    setIntervalMin,
    demoPreviewOpen,
    setDemoPreviewOpen,
    demoPresentationMode,
    demoHydrateBusy,
    demoDataReady: demoPresentationMode && !demoHydrateBusy,
    liveRows,
    demoRows,
    rowsShown: demoPresentationMode ? demoRows : liveRows,
    liveChartInvalidateKey: chartKey,
    onCollectChange,
    onRemoveDevice,
    onStopCollecting,
    onAfterLiveClear,
    onAfterDemoClear,
    onToggleDemoPreview,
  };
}

export type CollectionState = ReturnType<typeof useCollection>;

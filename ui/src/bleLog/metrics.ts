import type { TextKey, TextValues } from "../i18n/i18n";

export interface BleConnectionMetricsReport {
  gattSampleCount: number;
  initSampleCount: number;
  avgResolveMs: number;
  avgConnectMs: number;
  avgDiscoverMs: number;
  avgSetupMs: number;
  avgGattTotalMs: number;
  p95GattTotalMs: number;
  avgInitTotalMs: number | null;
  discoverSkipRatePct: number;
}

type Lookup = (key: TextKey, values?: TextValues) => string;

/** The one-line throughput summary of a metrics report, in the language of `t`. */
export function formatConnectionMetrics(r: BleConnectionMetricsReport, t: Lookup): string {
  if (r.gattSampleCount === 0 && r.initSampleCount === 0) return t("ble.metricsNoSamples");
  const init =
    r.avgInitTotalMs === null || r.avgInitTotalMs === undefined
      ? ""
      : t("ble.metricsInitAvg", { ms: r.avgInitTotalMs, n: r.initSampleCount });
  const skip = t("ble.metricsSkipDiscover", { pct: r.discoverSkipRatePct });
  return t("ble.metricsSummary", {
    count: r.gattSampleCount,
    resolve: r.avgResolveMs,
    connect: r.avgConnectMs,
    discover: r.avgDiscoverMs,
    setup: r.avgSetupMs,
    avg: r.avgGattTotalMs,
    p95: r.p95GattTotalMs,
    skipDiscover: skip,
    init,
  });
}

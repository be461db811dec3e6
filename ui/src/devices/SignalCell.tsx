import { useI18n } from "../i18n/i18n";
import { formatRssi, rssiTier, RSSI_STRONG_MIN, RSSI_WEAK_MIN, type SignalTier } from "./deviceFormat";

const BAR_COLOURS: Record<SignalTier, [string, string, string]> = {
  strong: ["#4ade80", "#4ade80", "#22c55e"],
  weak: ["#fbbf24", "#fbbf24", "#cbd5e1"],
  poor: ["#f87171", "#cbd5e1", "#cbd5e1"],
};

export function SignalBars({ tier }: { tier: SignalTier }) {
  const [a, b, c] = BAR_COLOURS[tier];
  return (
    <svg width="21" height="15" viewBox="0 0 20 14" aria-hidden="true" data-tier={tier}>
      <rect x="1" y="9" width="4" height="4" rx="1" fill={a} />
      <rect x="8" y="6" width="4" height="7" rx="1" fill={b} />
      <rect x="15" y="2" width="4" height="11" rx="1" fill={c} />
    </svg>
  );
}

export function SignalCell({ rssi, muted }: { rssi: number | null; muted: boolean }) {
  const { t } = useI18n();
  const tier = rssiTier(rssi);
  let tip: string;
  if (rssi === null || !Number.isFinite(rssi)) tip = t("signal.noRssi");
  else if (tier === "strong") tip = t("signal.rssiStrongTpl", { rssi, th: RSSI_STRONG_MIN });
  else if (tier === "weak") tip = t("signal.rssiWeakTpl", { rssi, lo: RSSI_WEAK_MIN, hi: RSSI_STRONG_MIN });
  else tip = t("signal.rssiPoorTpl", { rssi, th: RSSI_WEAK_MIN });
  return (
    <span className={"flex min-w-[4.75rem] items-center gap-2" + (muted ? " opacity-45" : "")} title={tip}>
      <SignalBars tier={tier} />
      <span className={"font-mono text-[11px] tabular-nums " + (muted ? "text-slate-400" : "text-slate-700")}>
        {formatRssi(rssi)}
      </span>
    </span>
  );
}

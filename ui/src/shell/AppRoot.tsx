// The root component: sidebar (language switch, collection panel, version line) and the work
// area with its four tabs. It holds the collection state and hands it to the pages.
import { useEffect, useState, useTransition, type ReactNode } from "react";
import { useI18n, type TextKey } from "../i18n/i18n";
import { useAppDialog } from "./AppDialog";
import { LanguageSwitch } from "./LanguageSwitch";
import { AppVersionLine } from "./AppVersionLine";
import { CollectionPanel } from "../collection/CollectionPanel";
import { useCollection } from "../collection/useCollection";
import { DeviceTable } from "../devices/DeviceTable";
import { useChartFilters } from "../filters/useChartFilters";
import { HourlyLapsScatterChart } from "../chart/HourlyLapsScatterChart";
import { ExportPage } from "../export/ExportPage";

export type TabId = "devices" | "chart" | "export" | "buy";
const TABS: Array<{ id: TabId; label: TextKey }> = [
  { id: "devices", label: "app.tabs.devices" },
  { id: "chart", label: "app.tabs.chart" },
  { id: "export", label: "app.tabs.export" },
  { id: "buy", label: "app.tabs.buy" },
];

const CHART_IDLE_TIMEOUT_MS = 900;
const CHART_FALLBACK_DELAY_MS = 380;

/** Sets the flag at the first idle moment (or shortly after start without idle callbacks). */
function useChartMountFlag(): [boolean, () => void] {
  const [mounted, setMounted] = useState(false);
  useEffect(() => {
    const mark = () => setMounted(true);
    if (typeof window.requestIdleCallback === "function") {
      const id = window.requestIdleCallback(mark, { timeout: CHART_IDLE_TIMEOUT_MS });
      return () => window.cancelIdleCallback(id);
    }
    const id = window.setTimeout(mark, CHART_FALLBACK_DELAY_MS);
    return () => window.clearTimeout(id);
  }, []);
  return [mounted, () => setMounted(true)];
}

function TabPanel({ id, active, scroll = true, children }: { id: TabId; active: boolean; scroll?: boolean; children: ReactNode }) {
  return (
    <section
      role="tabpanel"
      id={`main-panel-${id}`}
      aria-labelledby={`main-tab-${id}`}
      aria-hidden={!active}
      inert={!active}
      className={
        "absolute inset-0 flex-col " +
        (active ? "z-10 flex " : "hidden ") +
        (scroll ? "overflow-y-auto [scrollbar-gutter:stable]" : "overflow-hidden")
      }
    >
      {children}
    </section>
  );
}

export function AppRoot() {
  const { t } = useI18n();
  const { alert } = useAppDialog();
  const c = useCollection({
    alert,
    demoLoadFailText: (error) => t("app.demoRowsLoadFail", { error }),
  });
  const filters = useChartFilters(c.demoPresentationMode, c.liveChartInvalidateKey);
  const [tab, setTab] = useState<TabId>("devices");
  const [chartMounted, mountChart] = useChartMountFlag();
  const [, startTransition] = useTransition();

  const choose = (next: TabId) => {
    if (next === "chart") mountChart();
    startTransition(() => setTab(next));
  };

  const card =
    "rounded-[14px] border border-slate-200/80 bg-white shadow-[0_1px_2px_rgba(15,23,42,0.06),0_8px_24px_rgba(15,23,42,0.06)]";

  return (
    <div
      className="flex h-screen min-w-[1360px] gap-5 overflow-hidden p-5"
      style={{
        background:
          "radial-gradient(circle at 20% -10%, rgba(37,99,235,0.12), transparent 45%), radial-gradient(circle at 90% 0%, rgba(14,165,233,0.1), transparent 42%), #f6f7f9",
      }}
    >
      <aside className={`flex h-full w-[340px] shrink-0 flex-col p-[18px] [scrollbar-gutter:stable] ${card}`}>
        <LanguageSwitch />
        <div className="mt-4 min-h-0 flex-1 overflow-y-auto">
          <CollectionPanel
            collecting={c.collecting}
            intervalMin={c.intervalMin}
            onIntervalMinChange={c.setIntervalMin}
            demoPresentationMode={c.demoPresentationMode}
            demoHydrateBusy={c.demoHydrateBusy}
            onCollectionChange={c.setCollecting}
          />
        </div>
        {/* The settings button and dialog take this place. */}
        <div data-slot="settings" />
        <AppVersionLine />
      </aside>

      <main aria-label={t("app.workAreaAria")} className={`flex min-w-0 flex-1 flex-col overflow-hidden ${card}`}>
        <div role="tablist" aria-label={t("app.tabNavAria")} className="flex border-b border-[#e8e8e8] px-2">
          {TABS.map(({ id, label }) => {
            const selected = tab === id;
            return (
              <button
                key={id}
                type="button"
                role="tab"
                id={`main-tab-${id}`}
                aria-selected={selected}
                aria-controls={`main-panel-${id}`}
                onClick={() => choose(id)}
                className={
                  "border-b-2 px-10 py-3.5 text-sm outline-none focus-visible:ring-2 focus-visible:ring-[#1890ff]/45 " +
                  (selected ? "border-[#1890ff] font-medium text-[#1890ff]" : "border-transparent text-[#333333] hover:text-black")
                }
              >
                {t(label)}
              </button>
            );
          })}
        </div>
        <div id="main-workspace-panel" className="relative min-h-0 flex-1">
          <TabPanel id="devices" active={tab === "devices"}>
            <DeviceTable
              rows={c.rowsShown}
              scanActive={c.collecting && !c.demoPresentationMode}
              embedded
              demoPresentationMode={c.demoPresentationMode}
              onCollectChange={c.demoPresentationMode ? undefined : c.onCollectChange}
              onRemoveDevice={c.demoPresentationMode ? undefined : c.onRemoveDevice}
            />
          </TabPanel>
          <TabPanel id="chart" active={tab === "chart"}>
            {chartMounted ? (
              <HourlyLapsScatterChart
                key={c.demoPresentationMode ? "chart-demo" : "chart-live"}
                embedded
                workspaceVisible={tab === "chart"}
                demoPresentationMode={c.demoPresentationMode}
                allowExitDemo
                onDemoPresentationModeChange={c.setDemoPreviewOpen}
                liveChartInvalidateKey={c.liveChartInvalidateKey}
                filters={filters}
              />
            ) : null}
          </TabPanel>
          <TabPanel id="export" active={tab === "export"}>
            <ExportPage
              filters={filters}
              useDemoDatabase={c.demoPresentationMode}
              demoDataReady={c.demoDataReady}
              rowsForFallbackCsv={c.rowsShown}
            />
          </TabPanel>
          <TabPanel id="buy" active={tab === "buy"} scroll={false}>
            <div data-slot="buy" />
          </TabPanel>
        </div>
      </main>
    </div>
  );
}

// The parts of Apache ECharts the chart uses, registered once when the page script starts.
// Importing from echarts/core keeps every other chart type and component out of the page.
import * as echarts from "echarts/core";
import { ScatterChart } from "echarts/charts";
import {
  DataZoomInsideComponent,
  DataZoomSliderComponent,
  GraphicComponent,
  GridSimpleComponent,
  LegendPlainComponent,
  TooltipComponent,
} from "echarts/components";
import { CanvasRenderer } from "echarts/renderers";

/** What the chart draws with, renderer aside. */
export const CHART_PARTS = [
  ScatterChart,
  GridSimpleComponent,
  TooltipComponent,
  LegendPlainComponent,
  DataZoomInsideComponent,
  DataZoomSliderComponent,
  GraphicComponent,
];

echarts.use([...CHART_PARTS, CanvasRenderer]);

export type ChartInstance = echarts.ECharts;

/** A canvas chart on the element, replacing any chart already bound to it. */
export function createChart(el: HTMLElement): ChartInstance {
  echarts.getInstanceByDom(el)?.dispose();
  return echarts.init(el, undefined, { renderer: "canvas" });
}

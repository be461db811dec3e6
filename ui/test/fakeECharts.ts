// A stand-in for src/chart/echarts.ts under jsdom, which has no canvas: it records what the
// page does with its chart (options, actions, handlers) and answers what the page reads.
// The real library is exercised by the option tests (server-side rendering) and end to end.
type Handler = (...args: unknown[]) => void;

interface ZoomState {
  id?: string;
  type?: string;
  xAxisIndex?: number;
  startValue?: number;
  endValue?: number;
}

export class FakeChart {
  readonly dom: HTMLElement;
  options: Array<Record<string, unknown>> = [];
  setOptionCalls: Array<{ option: Record<string, unknown>; opts: unknown }> = [];
  actions: Array<Record<string, unknown>> = [];
  handlers = new Map<string, Set<Handler>>();
  disposed = false;
  resizes = 0;
  dataUrl: string | (() => string) = "data:image/png;base64,iVBORw0KGgo=";
  failSetOption: Error | null = null;
  /** The data zoom list as getOption answers it; tests move it as a user would. */
  zoom: ZoomState[] = [];

  constructor(dom: HTMLElement) {
    this.dom = dom;
  }

  setOption(option: Record<string, unknown>, opts?: unknown) {
    if (this.failSetOption) throw this.failSetOption;
    this.options.push(option);
    this.setOptionCalls.push({ option, opts });
    const dz = (option.dataZoom as ZoomState[] | undefined) ?? [];
    this.zoom = dz.map((z) => ({ id: z.id, type: z.type, xAxisIndex: z.xAxisIndex, startValue: z.startValue, endValue: z.endValue }));
  }

  get option(): Record<string, unknown> | undefined {
    return this.options[this.options.length - 1];
  }

  getOption() {
    return { dataZoom: this.zoom.map((z) => ({ ...z })) };
  }

  dispatchAction(action: Record<string, unknown>) {
    this.actions.push(action);
    if (action.type === "dataZoom") {
      for (const z of this.zoom) {
        z.startValue = action.startValue as number;
        z.endValue = action.endValue as number;
      }
      this.emit("datazoom", action);
    }
  }

  on(event: string, handler: Handler) {
    let set = this.handlers.get(event);
    if (!set) this.handlers.set(event, (set = new Set()));
    set.add(handler);
  }

  off(event: string, handler: Handler) {
    this.handlers.get(event)?.delete(handler);
  }

  emit(event: string, ...args: unknown[]) {
    for (const h of [...(this.handlers.get(event) ?? [])]) h(...args);
  }

  resize() {
    this.resizes++;
  }

  // jsdom lays nothing out: every box is 0 × 0, and so is the chart.
  getWidth() {
    return 0;
  }

  getHeight() {
    return 0;
  }

  getDom() {
    return this.dom;
  }

  getDataURL() {
    return typeof this.dataUrl === "string" ? this.dataUrl : this.dataUrl();
  }

  isDisposed() {
    return this.disposed;
  }

  dispose() {
    this.disposed = true;
    this.handlers.clear();
  }
}

export const charts: FakeChart[] = [];

/** The chart created last, alive or not. */
export function lastChart(): FakeChart {
  const c = charts[charts.length - 1];
  if (!c) throw new Error("no chart was created");
  return c;
}

export function resetCharts() {
  charts.length = 0;
}

export const echartsMock = {
  createChart: (el: HTMLElement) => {
    const c = new FakeChart(el);
    charts.push(c);
    return c;
  },
};

// A stand-in for src/native.ts: commands answer from per-test handlers, events are emitted by
// the test, and every call is recorded.
type Handler = (args: Record<string, unknown>) => unknown;

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (v: T) => void;
  reject: (e: unknown) => void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

class FakeNative {
  inside = true;
  handlers = new Map<string, Handler>();
  calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  listeners = new Map<string, Set<(p: unknown) => void>>();
  refusedEvents = new Set<string>();
  version: string | (() => Promise<string>) = "0.1.3";

  reset() {
    this.inside = true;
    this.handlers.clear();
    this.calls = [];
    this.listeners.clear();
    this.refusedEvents.clear();
    this.version = "0.1.3";
  }

  /** Answers `cmd` with a value, a thrown failure or a function of the arguments. */
  on(cmd: string, handler: Handler) {
    this.handlers.set(cmd, handler);
    return this;
  }

  callsOf(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  listenerCount(event: string) {
    return this.listeners.get(event)?.size ?? 0;
  }

  emit(event: string, payload: unknown) {
    for (const h of [...(this.listeners.get(event) ?? [])]) h(payload);
  }
}

export const fake = new FakeNative();

export const nativeMock = {
  isInsideApp: () => fake.inside,
  invoke: async (cmd: string, args?: Record<string, unknown>) => {
    const a = args ?? {};
    fake.calls.push({ cmd, args: a });
    const h = fake.handlers.get(cmd);
    if (!h) return null;
    return await h(a);
  },
  listen: async (event: string, handler: (p: unknown) => void) => {
    if (fake.refusedEvents.has(event)) throw `event ${event} refused`;
    let set = fake.listeners.get(event);
    if (!set) fake.listeners.set(event, (set = new Set()));
    set.add(handler);
    return () => {
      set!.delete(handler);
    };
  },
  appVersion: async () => (typeof fake.version === "string" ? fake.version : fake.version()),
};

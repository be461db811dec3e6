// The one module that knows about the native bridge. The host injects `window.__CORVALT__`
// into the top frame before the page runs; its presence is what "inside the application
// window" means. Everything else in the interface goes through the functions below.

interface CorvaltBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<number>;
  unlisten(event: string, id: number): Promise<void>;
  appVersion(): Promise<string>;
}

declare global {
  interface Window {
    __CORVALT__?: CorvaltBridge;
  }
}

export type Unlisten = () => void;

const NOT_IN_APP = "native bridge unavailable outside the application window";

function bridge(what: string): CorvaltBridge {
  const b = typeof window === "undefined" ? undefined : window.__CORVALT__;
  // The text names the call, as the host does for a command it cannot reach.
  if (!b) throw new Error(`${NOT_IN_APP}: ${what}`);
  return b;
}

export function isInsideApp(): boolean {
  return typeof window !== "undefined" && window.__CORVALT__ !== undefined;
}

/** Runs a named command; resolves with its JSON answer, rejects with its error text. */
export async function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return (await bridge(cmd).invoke(cmd, args ?? {})) as T;
}

/**
 * Subscribes to a native event. Resolves with the function that ends the subscription;
 * calling it more than once ends it once.
 */
export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const b = bridge(event);
  const id = await b.listen(event, (payload) => handler(payload as T));
  let done = false;
  return () => {
    if (done) return;
    done = true;
    b.unlisten(event, id).catch(() => {
      // The page is going away or the host has dropped the listener already.
    });
  };
}

export async function appVersion(): Promise<string> {
  return bridge("appVersion").appVersion();
}


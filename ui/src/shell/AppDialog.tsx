// The application's own message and question dialogs. Requests from independent flows are
// queued and shown one at a time, in the order they were made; each caller waits on its own
// promise.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { useI18n } from "../i18n/i18n";

export interface ConfirmOptions {
  confirmText?: string;
  cancelText?: string;
  hideCancel?: boolean;
}

interface DialogRequest extends ConfirmOptions {
  id: number;
  kind: "alert" | "confirm";
  message: string;
  settle: (confirmed: boolean) => void;
}

interface AppDialogValue {
  alert: (message: string) => Promise<void>;
  confirm: (message: string, options?: ConfirmOptions) => Promise<boolean>;
}

const AppDialogContext = createContext<AppDialogValue | null>(null);

const FOCUS_DELAY_MS = 50;

export function AppDialogProvider({ children }: { children: ReactNode }) {
  const [queue, setQueue] = useState<DialogRequest[]>([]);
  const nextId = useRef(1);

  const enqueue = useCallback((req: Omit<DialogRequest, "id" | "settle">, settle: (v: boolean) => void) => {
    const id = nextId.current++;
    setQueue((q) => [...q, { ...req, id, settle }]);
  }, []);

  const value = useMemo<AppDialogValue>(
    () => ({
      alert: (message) => new Promise<void>((resolve) => enqueue({ kind: "alert", message }, () => resolve())),
      confirm: (message, options) =>
        new Promise<boolean>((resolve) => enqueue({ kind: "confirm", message, ...options }, resolve)),
    }),
    [enqueue],
  );

  const current = queue[0];
  const settle = useCallback((req: DialogRequest, confirmed: boolean) => {
    setQueue((q) => (q[0]?.id === req.id ? q.slice(1) : q.filter((r) => r.id !== req.id)));
    req.settle(confirmed);
  }, []);

  return (
    <AppDialogContext.Provider value={value}>
      {children}
      {current ? <DialogView key={current.id} request={current} onSettle={settle} /> : null}
    </AppDialogContext.Provider>
  );
}

function DialogView({ request, onSettle }: { request: DialogRequest; onSettle: (r: DialogRequest, ok: boolean) => void }) {
  const { t } = useI18n();
  const primaryRef = useRef<HTMLButtonElement>(null);
  const settled = useRef(false);
  const finish = useCallback(
    (ok: boolean) => {
      if (settled.current) return;
      settled.current = true;
      onSettle(request, ok);
    },
    [onSettle, request],
  );

  useEffect(() => {
    const timer = window.setTimeout(() => primaryRef.current?.focus(), FOCUS_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      if (request.kind === "confirm" && request.hideCancel) return;
      e.preventDefault();
      e.stopPropagation();
      finish(false);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [finish, request]);

  const isConfirm = request.kind === "confirm";
  const primaryLabel = isConfirm ? request.confirmText ?? t("filters.modal.confirm") : t("filters.modal.confirm");
  const cancelLabel = request.cancelText ?? t("filters.modal.cancel");

  return createPortal(
    <div
      className="fixed inset-0 flex items-center justify-center bg-slate-900/45 p-4"
      style={{ zIndex: 10000 }}
      onKeyDown={(e) => e.stopPropagation()}
    >
      <div
        role="dialog"
        aria-modal="true"
        className="flex w-full max-w-[32rem] flex-col overflow-hidden rounded-xl border border-slate-200 bg-white shadow-[0_8px_30px_rgba(15,23,42,0.18)]"
        style={{ maxHeight: "min(80vh, 560px)" }}
      >
        <div className="overflow-y-auto px-5 py-4">
          <p className="m-0 whitespace-pre-wrap break-words text-sm leading-relaxed text-slate-800">{request.message}</p>
        </div>
        <div className="flex justify-end gap-2 border-t border-slate-100 bg-slate-50/80 px-4 py-3">
          {isConfirm && !request.hideCancel ? (
            <button
              type="button"
              className="rounded-md border border-slate-300 bg-white px-4 py-1.5 text-[13px] font-semibold text-slate-700 hover:bg-slate-50"
              onClick={() => finish(false)}
            >
              {cancelLabel}
            </button>
          ) : null}
          <button
            ref={primaryRef}
            type="button"
            className="rounded-md bg-[#1890ff] px-4 py-1.5 text-[13px] font-semibold text-white hover:bg-[#40a9ff]"
            onClick={() => finish(true)}
          >
            {primaryLabel}
          </button>
        </div>
      </div>
    </div>,
    document.body,
  );
}

export function useAppDialog(): AppDialogValue {
  const v = useContext(AppDialogContext);
  if (!v) throw new Error("useAppDialog must be used within AppDialogProvider");
  return v;
}

import { useEffect, useRef } from "react";
import { createPortal } from "react-dom";

export interface ToastProps {
  open: boolean;
  message: string;
  variant?: "loading" | "success";
  autoHideMs?: number;
  onClose?: () => void;
}

/** A small notice at the top of the window, above every panel. */
export function Toast({ open, message, variant = "loading", autoHideMs, onClose }: ToastProps) {
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  const hasClose = onClose !== undefined;

  // The period counts from the moment the notice opened; new messages or redraws do not
  // restart it, only closing cancels it (hence `open` as the only dependency).
  useEffect(() => {
    if (!open || autoHideMs === undefined || !hasClose) return;
    const timer = window.setTimeout(() => onCloseRef.current?.(), autoHideMs);
    return () => window.clearTimeout(timer);
  }, [open]);

  if (!open) return null;
  return createPortal(
    <div
      className="pointer-events-none fixed left-1/2 top-5 -translate-x-1/2"
      style={{ zIndex: 100 }}
      role="status"
      aria-live="polite"
    >
      <div className="flex flex-col items-center gap-2 rounded-xl border border-slate-200/90 bg-white px-5 py-3.5 shadow-[0_8px_24px_rgba(15,23,42,0.12)]">
        {variant === "success" ? (
          <svg width="20" height="20" viewBox="0 0 24 24" className="text-emerald-600" aria-hidden="true">
            <path d="M5 12.5l4.5 4.5L19 7.5" fill="none" stroke="currentColor" strokeWidth="2.5" strokeLinecap="round" strokeLinejoin="round" />
          </svg>
        ) : (
          <svg width="20" height="20" viewBox="0 0 24 24" className="animate-spin text-blue-600" aria-hidden="true">
            <circle cx="12" cy="12" r="9" fill="none" stroke="currentColor" strokeWidth="2.5" strokeDasharray="42 20" strokeLinecap="round" />
          </svg>
        )}
        {message ? <span className="text-sm font-medium text-slate-700">{message}</span> : null}
      </div>
    </div>,
    document.body,
  );
}

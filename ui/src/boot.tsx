// Start of the page script: mount the interface and take the boot splash away once the first
// frame is painted under it.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { AppErrorBoundary } from "./shell/AppErrorBoundary";
import { I18nProvider } from "./i18n/i18n";
import { AppDialogProvider } from "./shell/AppDialog";
import { AppRoot } from "./shell/AppRoot";

const SPLASH_ID = "app-boot-splash";
const SPLASH_REMOVE_MS = 520;

/** Fades the boot splash out and takes it off the page once the fade has run. */
export function removeBootSplash(doc: Document = document): void {
  const splash = doc.getElementById(SPLASH_ID);
  if (!splash) return;
  splash.classList.add("boot-splash--out");
  window.setTimeout(() => splash.remove(), SPLASH_REMOVE_MS);
}

export function AppTree() {
  return (
    <StrictMode>
      <AppErrorBoundary>
        <I18nProvider>
          <AppDialogProvider>
            <AppRoot />
          </AppDialogProvider>
        </I18nProvider>
      </AppErrorBoundary>
    </StrictMode>
  );
}

export function startInterface(doc: Document = document): void {
  const rootEl = doc.getElementById("root");
  if (!rootEl) {
    removeBootSplash(doc);
    const p = doc.createElement("p");
    p.style.padding = "16px";
    p.style.fontFamily = "system-ui";
    p.textContent = "Error: #root element missing from index.html.";
    doc.body.replaceChildren(p);
    return;
  }
  try {
    createRoot(rootEl).render(<AppTree />);
    requestAnimationFrame(() => requestAnimationFrame(() => removeBootSplash(doc)));
  } catch (err) {
    removeBootSplash(doc);
    const pre = doc.createElement("pre");
    pre.style.cssText = "padding:16px;font-family:monospace;white-space:pre-wrap;color:#b91c1c";
    pre.textContent = String(err);
    rootEl.replaceChildren(pre);
  }
}

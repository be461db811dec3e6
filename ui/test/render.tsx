import type { ReactElement } from "react";
import { act, render, screen, within } from "@testing-library/react";
import { I18nProvider } from "../src/i18n/i18n";
import { AppDialogProvider } from "../src/shell/AppDialog";

export function withProviders(ui: ReactElement) {
  return (
    <I18nProvider>
      <AppDialogProvider>{ui}</AppDialogProvider>
    </I18nProvider>
  );
}

export function renderWithProviders(ui: ReactElement) {
  return render(withProviders(ui));
}

/** Lets pending promise callbacks and the renders they cause run. */
export async function flush(times = 5) {
  for (let i = 0; i < times; i++) {
    await act(async () => {
      await Promise.resolve();
    });
  }
}

/** The message of the dialog on top, or null when none is shown. */
export function dialogText(): string | null {
  const d = screen.queryByRole("dialog");
  return d ? (d.querySelector("p")?.textContent ?? "") : null;
}

/** Presses a button of the dialog on top. */
export async function pressDialog(name: string) {
  const d = screen.getByRole("dialog");
  await act(async () => {
    within(d).getByRole("button", { name }).click();
  });
  await flush();
}

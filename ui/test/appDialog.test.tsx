import { describe, expect, it } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { useEffect } from "react";
import { I18nProvider } from "../src/i18n/i18n";
import { AppDialogProvider, useAppDialog, type ConfirmOptions } from "../src/shell/AppDialog";
import { dialogText, flush, pressDialog } from "./render";

type Api = ReturnType<typeof useAppDialog>;
let api: Api;
function Grab() {
  const d = useAppDialog();
  useEffect(() => {
    api = d;
  });
  return null;
}

function setup() {
  render(
    <I18nProvider>
      <AppDialogProvider>
        <Grab />
      </AppDialogProvider>
    </I18nProvider>,
  );
}

describe("message dialogs", () => {
  it("shows queued requests one at a time in request order; each settles on its own dismissal", async () => {
    setup();
    const settled: string[] = [];
    let first!: Promise<void>;
    let second!: Promise<boolean>;
    await act(async () => {
      first = api.alert("first").then(() => void settled.push("first"));
      second = api.confirm("second");
      second.then((v) => settled.push(`second:${v}`));
    });
    expect(screen.getAllByRole("dialog")).toHaveLength(1);
    expect(dialogText()).toBe("first");
    await pressDialog("OK");
    await first;
    expect(settled).toEqual(["first"]);
    expect(dialogText()).toBe("second");
    await pressDialog("Cancel");
    expect(await second).toBe(false);
    expect(dialogText()).toBeNull();
  });

  it.each<[string, ConfirmOptions | undefined, string[]]>([
    ["default labels", undefined, ["Cancel", "OK"]],
    ["own labels", { confirmText: "Remove", cancelText: "Keep" }, ["Keep", "Remove"]],
    ["no cancel", { hideCancel: true }, ["OK"]],
  ])("confirm buttons: %s", async (_l, options, labels) => {
    setup();
    let answer!: Promise<boolean>;
    await act(async () => {
      answer = api.confirm("Sure?", options);
    });
    const buttons = screen.getByRole("dialog").querySelectorAll("button");
    expect([...buttons].map((b) => b.textContent)).toEqual(labels);
    await pressDialog(labels[labels.length - 1]);
    expect(await answer).toBe(true);
  });

  it.each([
    ["confirm", false],
    ["alert", undefined],
  ])("Escape settles a %s like its cancel", async (kind, value) => {
    setup();
    let p!: Promise<unknown>;
    await act(async () => {
      p = kind === "confirm" ? api.confirm("q") : api.alert("m");
    });
    const beneath = vi.fn();
    window.addEventListener("keydown", beneath);
    await act(async () => {
      fireEvent.keyDown(document.body, { key: "Escape" });
    });
    window.removeEventListener("keydown", beneath);
    expect(await p).toBe(value);
    expect(beneath).not.toHaveBeenCalled();
    expect(dialogText()).toBeNull();
  });

  it("ignores Escape on a confirm without a cancel button", async () => {
    setup();
    await act(async () => {
      void api.confirm("must answer", { hideCancel: true });
    });
    await act(async () => {
      fireEvent.keyDown(document.body, { key: "Escape" });
    });
    expect(dialogText()).toBe("must answer");
  });

  it("focuses the primary button shortly after showing, so Enter confirms", async () => {
    vi.useFakeTimers();
    try {
      setup();
      await act(async () => {
        void api.confirm("q");
      });
      await act(async () => {
        vi.advanceTimersByTime(60);
      });
      expect(document.activeElement?.textContent).toBe("OK");
    } finally {
      vi.useRealTimers();
    }
  });

  it("shows message text as text, never as markup", async () => {
    setup();
    await act(async () => {
      void api.alert('<img src=x onerror="alert(1)">\nline 2');
    });
    const d = screen.getByRole("dialog");
    expect(d.querySelector("img")).toBeNull();
    expect(dialogText()).toBe('<img src=x onerror="alert(1)">\nline 2');
    await flush();
  });

  it("fails clearly outside its provider", () => {
    const spy = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<I18nProvider><Grab /></I18nProvider>)).toThrow("useAppDialog must be used within AppDialogProvider");
    spy.mockRestore();
  });
});

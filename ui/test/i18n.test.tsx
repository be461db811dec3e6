import { describe, expect, it } from "vitest";
import { act, render, screen } from "@testing-library/react";
import { en } from "../src/i18n/en";
import { zh } from "../src/i18n/zh";
import {
  I18nProvider,
  interpolate,
  LOCALE_STORAGE_KEY,
  readStoredLocale,
  translate,
  useI18n,
} from "../src/i18n/i18n";

const placeholders = (s: string) => [...s.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]).sort();

describe("dictionaries", () => {
  it("hold the same keys in the same order", () => {
    expect(Object.keys(zh)).toEqual(Object.keys(en));
    // 268 listed keys and the demo-preview refusal notice.
    expect(Object.keys(en)).toHaveLength(269);
  });

  it("use the same placeholder names in both languages", () => {
    const mismatched = Object.keys(en).filter(
      (k) => placeholders(en[k as keyof typeof en]).join() !== placeholders(zh[k as keyof typeof zh]).join(),
    );
    expect(mismatched).toEqual([]);
  });

  it("have no empty template", () => {
    const empty = Object.entries({ ...en }).filter(([, v]) => v === "").map(([k]) => k);
    const emptyZh = Object.entries(zh).filter(([, v]) => v === "").map(([k]) => k);
    expect([...empty, ...emptyZh]).toEqual([]);
  });
});

describe("interpolate", () => {
  it.each([
    ["no values: template unchanged", "{count} x", undefined, "{count} x"],
    ["zero", "{count} x", { count: 0 }, "0 x"],
    ["null stays literal", "{count} x", { count: null }, "{count} x"],
    ["absent stays literal", "{count} {other}", { count: 2 }, "2 {other}"],
    ["booleans", "{b}", { b: false }, "false"],
    ["repeated placeholder", "{a}-{a}", { a: "x" }, "x-x"],
    ["inserted text is not filled again", "{a} {id}", { a: "{id}", id: "7" }, "{id} 7"],
    ["dollar patterns are plain text", "{a}", { a: "$& $1 $$" }, "$& $1 $$"],
    ["inherited names are not values", "{toString}", {}, "{toString}"],
  ])("%s", (_l, tpl, values, expected) => {
    expect(interpolate(tpl, values as never)).toBe(expected);
  });

  it("shows every placeholder of a template looked up without values", () => {
    expect(translate("en", "ble.metricsSummary")).toBe(en["ble.metricsSummary"]);
    expect(translate("zh", "devices.countBadgeTpl", { count: 3, online: 1, offline: 2 })).toBe("共 3 台（在线 1 / 离线 2）");
  });
});

describe("stored language", () => {
  it.each([
    [null, "en"],
    ["zh", "zh"],
    ["en", "en"],
    ["ZH", "en"],
    [" zh", "en"],
    ["fr", "en"],
  ])("stored %j reads as %s", (stored, expected) => {
    if (stored !== null) window.localStorage.setItem(LOCALE_STORAGE_KEY, stored);
    expect(readStoredLocale()).toBe(expected);
  });

  function Probe() {
    const { t, setLocale, locale } = useI18n();
    return (
      <div>
        <span data-testid="text">{t("app.tabs.devices")}</span>
        <span data-testid="locale">{locale}</span>
        <button onClick={() => setLocale("zh")}>zh</button>
        <button onClick={() => setLocale("en")}>en</button>
      </div>
    );
  }

  it("starts in English with an empty storage and switches at once, storing the choice", () => {
    render(<I18nProvider><Probe /></I18nProvider>);
    expect(screen.getByTestId("text").textContent).toBe("Devices");
    expect(document.documentElement.lang).toBe("en");
    act(() => screen.getByText("zh").click());
    expect(screen.getByTestId("text").textContent).toBe("设备列表");
    expect(document.documentElement.lang).toBe("zh-CN");
    expect(window.localStorage.getItem(LOCALE_STORAGE_KEY)).toBe("zh");
  });

  it("starts in the stored language", () => {
    window.localStorage.setItem(LOCALE_STORAGE_KEY, "zh");
    render(<I18nProvider><Probe /></I18nProvider>);
    expect(screen.getByTestId("text").textContent).toBe("设备列表");
    expect(document.documentElement.lang).toBe("zh-CN");
  });

  it("still switches when storage refuses writes", () => {
    const setItem = Storage.prototype.setItem;
    Storage.prototype.setItem = () => {
      throw new Error("quota");
    };
    try {
      render(<I18nProvider><Probe /></I18nProvider>);
      act(() => screen.getByText("zh").click());
      expect(screen.getByTestId("locale").textContent).toBe("zh");
    } finally {
      Storage.prototype.setItem = setItem;
    }
  });

  it("fails clearly outside its provider", () => {
    const spy = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<Probe />)).toThrow("useI18n must be used within I18nProvider");
    spy.mockRestore();
  });
});

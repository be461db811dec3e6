// Text lookup and the interface language. The language is stored in the web view's local
// storage so that the next start (and the error panel, which cannot rely on the provider)
// shows the same language.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { en, type TextKey } from "./en";
import { zh } from "./zh";

export type Locale = "en" | "zh";
export type TextValues = Record<string, string | number | boolean | null | undefined>;
export type Translate = (key: TextKey, values?: TextValues) => string;

export const LOCALE_STORAGE_KEY = "collector.locale";

export const dictionaries: Record<Locale, Record<TextKey, string>> = { en, zh };

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

/**
 * Fills {name} placeholders in one left-to-right pass. A value that is absent or null leaves
 * its placeholder as it is; inserted text is never searched again, so a value holding "{id}"
 * stays literal.
 */
export function interpolate(template: string, values?: TextValues): string {
  if (!values) return template;
  return template.replace(PLACEHOLDER, (whole, name: string) => {
    if (!Object.prototype.hasOwnProperty.call(values, name)) return whole;
    const v = values[name];
    if (v === null || v === undefined) return whole;
    return String(v);
  });
}

export function translate(locale: Locale, key: TextKey, values?: TextValues): string {
  const dict = locale === "zh" ? dictionaries.zh : dictionaries.en;
  const template = dict[key];
  if (template === undefined) return "";
  return interpolate(template, values);
}

/** The stored language: exactly "zh" or "en"; anything else or unreadable storage is "en". */
export function readStoredLocale(): Locale {
  try {
    const v = window.localStorage.getItem(LOCALE_STORAGE_KEY);
    return v === "zh" || v === "en" ? v : "en";
  } catch {
    return "en";
  }
}

function applyDocumentLanguage(locale: Locale): void {
  document.documentElement.setAttribute("lang", locale === "zh" ? "zh-CN" : "en");
}

interface I18nValue {
  locale: Locale;
  setLocale: (locale: Locale) => void;
  t: Translate;
}

const I18nContext = createContext<I18nValue | null>(null);

export function I18nProvider({ children }: { children: ReactNode }) {
  const [locale, setLocaleState] = useState<Locale>(() =>
    typeof window === "undefined" ? "en" : readStoredLocale(),
  );

  // Only the first rendering needs this; switching sets the attribute itself.
  const initialLocale = useRef(locale);
  useEffect(() => {
    applyDocumentLanguage(initialLocale.current);
  }, []);

  const setLocale = useCallback((next: Locale) => {
    setLocaleState(next);
    try {
      window.localStorage.setItem(LOCALE_STORAGE_KEY, next);
    } catch {
      // Storage may be full or disabled; the running interface still switches.
    }
    applyDocumentLanguage(next);
  }, []);

  // A new `t` per language makes every consumer render again with the new texts.
  const t = useCallback<Translate>((key, values) => translate(locale, key, values), [locale]);
  const value = useMemo(() => ({ locale, setLocale, t }), [locale, setLocale, t]);
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18nValue {
  const v = useContext(I18nContext);
  if (!v) throw new Error("useI18n must be used within I18nProvider");
  return v;
}

export type { TextKey };

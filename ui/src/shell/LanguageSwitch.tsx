import { useI18n, type Locale } from "../i18n/i18n";

const SEAM = 6;

/** Sidebar head row: the product name and the two-button language switch. */
export function LanguageSwitch() {
  const { t, locale, setLocale } = useI18n();
  const productName = t("sidebar.productName");

  const button = (code: Locale, label: string, aria: string) => {
    const selected = locale === code;
    const isZh = code === "zh";
    return (
      <button
        type="button"
        aria-label={aria}
        aria-pressed={selected}
        onClick={() => setLocale(code)}
        className={
          "relative h-full text-[11px] font-semibold outline-none focus-visible:z-30 focus-visible:ring-2 focus-visible:ring-[#1890ff]/35 " +
          (selected ? "z-20 bg-[#1890ff] text-white hover:bg-[#40a9ff]" : "z-10 bg-white text-[#595959] hover:bg-slate-50 hover:text-[#262626]")
        }
        style={
          isZh
            ? {
                minWidth: "1.875rem",
                paddingLeft: 8,
                paddingRight: 8,
                clipPath: `polygon(0 0, calc(100% - ${SEAM}px) 0, 100% 100%, 0 100%)`,
              }
            : {
                minWidth: "2rem",
                marginLeft: -SEAM,
                paddingLeft: SEAM,
                paddingRight: 8,
                clipPath: `polygon(${SEAM}px 0, 100% 0, 100% 100%, 0 100%)`,
              }
        }
      >
        {label}
      </button>
    );
  };

  return (
    <div className="flex items-center gap-2">
      <span className="min-w-0 flex-1 truncate text-[13px] font-bold text-slate-900" title={productName}>
        {productName}
      </span>
      <span aria-hidden="true" className="h-[14px] w-px bg-slate-200" />
      <div
        role="group"
        aria-label={t("sidebar.language")}
        className="flex h-[26px] overflow-hidden rounded-md border border-[#d9d9d9]"
      >
        {button("zh", "中", t("lang.dropdownZhCn"))}
        {button("en", "En", t("lang.dropdownEnglish"))}
      </div>
    </div>
  );
}

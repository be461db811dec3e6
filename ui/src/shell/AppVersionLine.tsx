import { useEffect, useState } from "react";
import { appVersion, isInsideApp } from "../native";
import { useI18n } from "../i18n/i18n";

/** The version line at the bottom of the sidebar; shown only inside the application window. */
export function AppVersionLine() {
  const { t } = useI18n();
  const [version, setVersion] = useState<string | null>(null);

  useEffect(() => {
    if (!isInsideApp()) return;
    let alive = true;
    appVersion().then(
      (v) => {
        if (!alive) return;
        const trimmed = typeof v === "string" ? v.trim() : "";
        setVersion(trimmed === "" ? null : trimmed);
      },
      () => {
        // No version line when the host cannot tell.
      },
    );
    return () => {
      alive = false;
    };
  }, []);

  if (!version) return null;
  return (
    <p className="m-0 mt-2 text-center text-[10px] text-slate-400" title={version}>
      {t("sidebar.appVersion", { version })}
    </p>
  );
}

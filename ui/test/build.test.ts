// @vitest-environment node
// Builds the real page into a temporary folder and checks that it starts without a further
// request: one data-URL module script holding final code, the stylesheet inline, the pictures
// beside it.
import { describe, expect, it } from "vitest";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { build } from "vite";
import { SCRIPT_DATA_PREFIX } from "../tools/single-file-html";

const uiRoot = resolve(__dirname, "..");

describe("built page", () => {
  it("is one self-contained index.html plus the two pictures", async () => {
    const out = mkdtempSync(join(tmpdir(), "corvalt-ui-"));
    try {
      // The test runner sets NODE_ENV=test; the page is built as the product ships it.
      const env = process.env.NODE_ENV;
      process.env.NODE_ENV = "production";
      try {
        await build({
          root: uiRoot,
          mode: "production",
          configFile: join(uiRoot, "vite.config.ts"),
          logLevel: "silent",
          build: { outDir: out, emptyOutDir: true },
        });
      } finally {
        process.env.NODE_ENV = env;
      }
      expect(readdirSync(out).sort()).toEqual(["favicon.svg", "icons.svg", "index.html"]);
      const html = readFileSync(join(out, "index.html"), "utf8");

      const scripts = html.match(/<script\b[^>]*>/g) ?? [];
      expect(scripts).toHaveLength(1);
      expect(scripts[0]).toContain('type="module"');
      const src = /src="([^"]*)"/.exec(scripts[0]!)![1]!;
      expect(src.startsWith(SCRIPT_DATA_PREFIX)).toBe(true);
      const encoded = src.slice(SCRIPT_DATA_PREFIX.length);
      // Only unreserved characters and upper-case escapes.
      expect(encoded).toMatch(/^(?:[A-Za-z0-9\-_.!~*'()]|%[0-9A-F]{2})*$/);
      const code = decodeURIComponent(encoded);
      // Asserted as booleans: a failure must not print a megabyte of code.
      expect(/__VITE_PRELOAD__|__VITE_IS_MODERN__/.test(code)).toBe(false);
      expect(/import\(\s*["'`][^"'`]*\.js["'`]/.test(code)).toBe(false);
      expect(code.includes("react-stack-top-frame")).toBe(false);
      expect(code.includes("tallo-collector.ble-log-device-id-history")).toBe(true);

      expect(html).not.toMatch(/<link[^>]+stylesheet/);
      expect(html).toMatch(/<html lang="zh-CN">/);
      expect(html).toContain('<link rel="icon" type="image/svg+xml" href="./favicon.svg" />');
      expect(html).toContain('id="app-boot-splash"');
      expect(html).toContain('<div id="root"></div>');
      // Head order: first style block, the script, the stylesheet.
      const styles = [...html.matchAll(/<style>/g)].map((m) => m.index!);
      const scriptAt = html.indexOf("<script");
      expect(styles).toHaveLength(2);
      expect(styles[0]).toBeLessThan(scriptAt);
      expect(styles[1]).toBeGreaterThan(scriptAt);
      expect(html.slice(styles[1]!)).toContain(".animate-flash-led");
    } finally {
      rmSync(out, { recursive: true, force: true });
    }
  }, 120_000);
});

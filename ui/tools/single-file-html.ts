// Folds the whole interface into index.html so the web view can start it without a second
// request: the entry chunk becomes one module script whose src is a percent-encoded data URL,
// and the stylesheet becomes an inline style block right after it. Pictures in public/ stay
// separate files (the page links the favicon by path).
import type { Plugin } from "vite";

/** Data-URL prefix of the module script; the code follows percent-encoded. */
export const SCRIPT_DATA_PREFIX = "data:text/javascript;charset=utf-8,";

/**
 * Percent-encodes text the way encodeURIComponent does: ASCII letters, digits and
 * - _ . ! ~ * ' ( ) stay, every other UTF-8 byte becomes %XX with upper-case hex.
 * Lone surrogates (which encodeURIComponent rejects) are written as U+FFFD.
 */
export function encodeUriComponentBytes(text: string): string {
  return encodeURIComponent(text.toWellFormed());
}

/** Builds the finished page from the page template and the bundled code and styles. */
export function inlineIntoHtml(html: string, code: string, css: string): string {
  const script = `<script type="module" src="${SCRIPT_DATA_PREFIX}${encodeUriComponentBytes(code)}"></script>`;
  // "</style" inside the stylesheet would end the block early; CSS allows the escape.
  const style = css ? `\n    <style>${css.replace(/<\/style/gi, "<\\/style")}</style>` : "";
  // Vite writes its own tags for the entry chunk and the stylesheet; both are replaced.
  let out = html.replace(/\s*<link rel="stylesheet"[^>]*>/g, "");
  const tag = /<script type="module"[^>]*src="[^"]*"[^>]*><\/script>/;
  if (!tag.test(out)) throw new Error("single-file-html: entry script tag not found in index.html");
  // A replacer function keeps "$" sequences in the code from being read as patterns.
  out = out.replace(tag, () => script + style);
  return out;
}

export function singleFileHtml(): Plugin {
  return {
    name: "corvalt-single-file-html",
    apply: "build",
    enforce: "post",
    // Runs after every other plugin's generateBundle: Vite fills in its dynamic-import
    // helper markers there, and the code must be final before it is encoded.
    generateBundle: {
      order: "post",
      handler(_options, bundle) {
      const htmlAsset = Object.values(bundle).find(
        (f) => f.type === "asset" && f.fileName === "index.html",
      );
      if (!htmlAsset || htmlAsset.type !== "asset") {
        this.error("index.html missing from the bundle");
      }
      const chunks = Object.values(bundle).filter((f) => f.type === "chunk");
      if (chunks.length !== 1 || chunks[0].type !== "chunk") {
        this.error(`expected one code chunk, found ${chunks.length}`);
      }
      const code = chunks[0].code;
      let css = "";
      for (const f of Object.values(bundle)) {
        if (f.type === "asset" && f.fileName.endsWith(".css")) {
          css += String(f.source);
          delete bundle[f.fileName];
        }
      }
      delete bundle[chunks[0].fileName];
      htmlAsset.source = inlineIntoHtml(String(htmlAsset.source), code, css);
      },
    },
  };
}

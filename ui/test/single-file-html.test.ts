import { describe, expect, it } from "vitest";
import { encodeUriComponentBytes, inlineIntoHtml, SCRIPT_DATA_PREFIX } from "../tools/single-file-html";

const template = `<head><style>a{}</style>
    <script type="module" crossorigin src="./assets/index-abc.js"></script>
    <link rel="stylesheet" crossorigin href="./assets/index-abc.css">
  </head><body><div id="root"></div></body>`;

describe("single-file page", () => {
  it.each([
    ["plain letters", "abcXYZ019", "abcXYZ019"],
    ["unreserved marks", "-_.!~*'()", "-_.!~*'()"],
    ["reserved and blanks", 'a b"<>&/?#%$', "a%20b%22%3C%3E%26%2F%3F%23%25%24"],
    ["multi-byte UTF-8, upper-case hex", "中€😀", "%E4%B8%AD%E2%82%AC%F0%9F%98%80"],
    ["line breaks", "a\nb\r", "a%0Ab%0D"],
    ["lone surrogate becomes U+FFFD", "x\uD800y", "x%EF%BF%BDy"],
  ])("encodes %s", (_label, input, expected) => {
    expect(encodeUriComponentBytes(input)).toBe(expected);
  });

  it("puts the code into one data-URL module script followed by the stylesheet", () => {
    const code = 'console.log("$& $1 </script>");';
    const out = inlineIntoHtml(template, code, ".x{color:red}");
    const scripts = out.match(/<script[^>]*>/g) ?? [];
    expect(scripts).toHaveLength(1);
    const src = /src="([^"]*)"/.exec(scripts[0]!)![1]!;
    expect(src.startsWith(SCRIPT_DATA_PREFIX)).toBe(true);
    expect(decodeURIComponent(src.slice(SCRIPT_DATA_PREFIX.length))).toBe(code);
    expect(out).not.toContain("stylesheet");
    expect(out).not.toContain("</script>\");");
    // Order: first style block, module script, the stylesheet.
    const firstStyle = out.indexOf("<style>a{}");
    const script = out.indexOf("<script");
    const sheet = out.indexOf("<style>.x{color:red}");
    expect(firstStyle).toBeLessThan(script);
    expect(script).toBeLessThan(sheet);
  });

  it("keeps a stylesheet from closing its block early", () => {
    const out = inlineIntoHtml(template, "1", 'a::after{content:"</style>"}');
    expect(out.match(/<\/style>/g)).toHaveLength(2);
  });

  it("fails loudly when the page has no entry script", () => {
    expect(() => inlineIntoHtml("<head></head>", "1", "")).toThrow(/entry script/);
  });
});

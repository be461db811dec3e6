import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { singleFileHtml } from "./tools/single-file-html.ts";

// The build output travels inside the executable and is served from memory, so the page must
// start without a further request: one code chunk, no preload helper, everything inlined.
export default defineConfig({
  base: "./",
  plugins: [react(), tailwindcss(), singleFileHtml()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    modulePreload: false,
    cssCodeSplit: false,
    assetsInlineLimit: Number.MAX_SAFE_INTEGER,
    chunkSizeWarningLimit: 4096,
    rolldownOptions: {
      output: { codeSplitting: false },
    },
  },
  test: {
    environment: "jsdom",
    include: ["test/**/*.test.{ts,tsx}"],
    setupFiles: ["test/setup.ts"],
    restoreMocks: true,
    // jsdom renders of the whole window are slow on a busy machine; a time-out is a hang,
    // not a speed check.
    testTimeout: 60_000,
    globals: true,
  },
});

import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The page is served by the desktop program from its embedded file table; the development
// server listens where the program's development build looks for it.
export default defineConfig({
  plugins: [react()],
  server: { port: 1420, strictPort: true, host: "127.0.0.1" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    sourcemap: false,
  },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["./src/test/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    // whole views render in jsdom; leave room for a loaded machine (each wait may take 20 s)
    testTimeout: 120_000,
  },
});

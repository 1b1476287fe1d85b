// Builds the test-only editor page (production mode, so benchmarks measure
// what users get). Output stays inside e2e/harness/dist, never in dist/.
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

const here = fileURLToPath(new URL(".", import.meta.url));

export default defineConfig({
  root: here,
  base: "./",
  plugins: [react()],
  logLevel: "warn",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: false,
    rollupOptions: { input: { editor: `${here}/editor.html` } },
  },
});

// Writes tests/fixtures/launcher-payloads.json from the launcher's record
// builders (scripts/launcher-fixture.ts), loaded through Vite so that the
// TypeScript sources run as they are. Run: npm run gen:launcher-fixture
import { writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { runnerImport } from "vite";

const here = (p) => fileURLToPath(new URL(p, import.meta.url));
const { module } = await runnerImport(here("./launcher-fixture.ts"), { configFile: false, logLevel: "error" });
const out = here("../tests/fixtures/launcher-payloads.json");
writeFileSync(out, module.launcherFixtureText());
console.log(`wrote ${out}`);

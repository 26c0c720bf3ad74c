// Builds the page when dist is missing or older than the sources.
import { execSync } from "node:child_process";
import { existsSync, readdirSync, statSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const built = path.join(ui, "dist", "index.html");

function newest(dir) {
  let latest = 0;
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    latest = Math.max(latest, entry.isDirectory() ? newest(full) : statSync(full).mtimeMs);
  }
  return latest;
}

const sources = Math.max(
  newest(path.join(ui, "src")),
  ...["index.html", "vite.config.ts", "package.json"].map((f) => statSync(path.join(ui, f)).mtimeMs),
);
if (!existsSync(built) || statSync(built).mtimeMs < sources) {
  execSync("npm run build", { cwd: ui, stdio: "inherit" });
}

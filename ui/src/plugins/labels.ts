export const STATE_LABELS: Record<string, string> = {
  notInstalled: "Not installed",
  upToDate: "Up to date",
  updateAvailable: "Update available",
  unmanaged: "Installed outside this app",
  catalogBehind: "Newer than the catalog",
};

export const PHASE_LABELS: Record<string, string> = {
  preparing: "Preparing\u2026",
  downloading: "Downloading\u2026",
  verifying: "Verifying\u2026",
  extracting: "Extracting\u2026",
  waitingForAdmin: "Waiting for approval\u2026",
  installing: "Installing\u2026",
  removing: "Removing\u2026",
};

export function lookup(table: Record<string, string>, key: string): string | undefined {
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
}

/** The version line of a row: "installed → available" when they differ. */
export function versionText(installed: string | null, available: string): string {
  if (installed !== null && installed !== "" && installed !== available) {
    return `${installed} \u2192 ${available}`;
  }
  return installed !== null ? installed : available;
}

/**
 * Percentage of a download with a known size, rounded to the nearest whole
 * number with halves up and capped at 100; null when the size is unknown.
 */
export function downloadPercent(received: number, total: number | null): number | null {
  if (total === null || !(total > 0)) return null;
  if (!(received > 0)) return 0;
  if (!(received < total)) return 100;
  if (!Number.isInteger(received) || !Number.isInteger(total)) {
    // Not byte counts (fractions, an endless total): as near as doubles come.
    return Math.floor((received / total) * 100 + 0.5);
  }
  // Byte counts are whole numbers: worked out in integers, as a quotient of
  // doubles loses exact halves, and the products outgrow a double's exact
  // integers long before the byte counts do.
  const bytes = BigInt(received);
  const size = BigInt(total);
  return Number((bytes * 200n + size) / (size * 2n));
}

import { useEffect, useState } from "react";
import { getPluginVersions } from "../lib/bridge";
import { formatReleaseDate } from "../lib/format";
import type { CommandError, VersionEntry } from "../lib/types";
import { primaryBase, quietButton } from "../roles";

export interface VersionsPanelProps {
  pluginId: string;
  installedVersion: string | null;
  disabled: boolean;
  onInstall: (action: "install" | "downgrade", version: string) => void;
}

export function VersionsPanel({ pluginId, installedVersion, disabled, onInstall }: VersionsPanelProps) {
  const [versionList, setVersionList] = useState<VersionEntry[] | null>(null);
  const [loadError, setLoadError] = useState<CommandError | null>(null);
  const [confirmVersion, setConfirmVersion] = useState<string | null>(null);

  useEffect(() => {
    let latest = true;
    setVersionList(null);
    setLoadError(null);
    getPluginVersions(pluginId).then(
      (list) => {
        if (latest) setVersionList(list);
      },
      (e: CommandError) => {
        if (latest) setLoadError(e);
      },
    );
    return () => {
      // A reply for a closed panel or an older plugin id is dropped.
      latest = false;
    };
  }, [pluginId]);

  if (loadError) {
    return (
      <p className="mt-3 text-xs text-ink-muted">{`Couldn't load the versions. ${loadError.summary}`}</p>
    );
  }
  if (!versionList) {
    return <p className="mt-3 text-xs text-ink-muted">Loading versions{"\u2026"}</p>;
  }

  return (
    <ul aria-label="Versions" className="mt-3 divide-y divide-line rounded-lg border border-line">
      {versionList.map((entry) => {
        const date = formatReleaseDate(entry.releaseDate);
        const confirming = confirmVersion === entry.version;
        const showButton = entry.relation !== "installed" && !confirming;
        return (
          <li key={entry.version} className="px-3 py-2.5">
            <div className="flex items-center gap-3">
              <div className="min-w-0 flex-1 text-[13px] text-ink">
                <span className="font-mono">{entry.version}</span>
                <span className="text-ink-muted">
                  {entry.isCurrent && " \u00b7 Latest"}
                  {entry.relation === "installed" && " \u00b7 Installed"}
                  {date !== null && ` \u00b7 ${date}`}
                </span>
                {Array.isArray(entry.releaseNotes) && entry.releaseNotes.length > 0 && (
                  <ul className="space-y-0.5">
                    {entry.releaseNotes.map((note, i) => (
                      <li key={i} className="text-xs text-ink-muted">{`\u00b7 ${note}`}</li>
                    ))}
                  </ul>
                )}
              </div>
              {showButton && (
                <button
                  type="button"
                  className={`${quietButton} shrink-0`}
                  disabled={disabled}
                  onClick={() => {
                    if (entry.relation === "older") setConfirmVersion(entry.version);
                    else onInstall("install", entry.version);
                  }}
                >
                  {entry.relation === "older" ? "Downgrade" : "Install"}
                </button>
              )}
            </div>
            {confirming && (
              <div className="mt-2 rounded-md bg-surface-sunken px-3 py-2">
                <p className="text-xs text-ink">
                  {`Replace ${installedVersion ?? "the installed copy"} with ${entry.version}? The plugin may behave differently, including settings and effects saved by the newer version.`}
                </p>
                <div className="mt-2 flex gap-2">
                  <button
                    type="button"
                    className={`${primaryBase} px-3 py-1 text-xs`}
                    disabled={disabled}
                    onClick={() => {
                      setConfirmVersion(null);
                      onInstall("downgrade", entry.version);
                    }}
                  >
                    {`Downgrade to ${entry.version}`}
                  </button>
                  <button
                    type="button"
                    className="rounded-md px-3 py-1 text-xs text-ink-muted transition-colors duration-150 hover:text-ink"
                    onClick={() => setConfirmVersion(null)}
                  >
                    Cancel
                  </button>
                </div>
              </div>
            )}
          </li>
        );
      })}
    </ul>
  );
}

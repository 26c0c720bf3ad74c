import { useState } from "react";
import { formatBytes, iconLetter, primaryActionFor } from "../lib/format";
import type { PluginView, ProgressEvent } from "../lib/types";
import { primaryBase, quietButton, smallLink } from "../roles";
import { downloadPercent, lookup, PHASE_LABELS, STATE_LABELS, versionText } from "./labels";
import { VersionsPanel } from "./VersionsPanel";

export interface PluginRowProps {
  plugin: PluginView;
  busy: boolean;
  actionsPaused: boolean;
  /** Set while the app update installs: no plugin action may start then. */
  actionsLocked?: boolean;
  progress: ProgressEvent | null;
  onAction: (pluginId: string, action: string, version?: string) => void;
  onReleaseNotes: (pluginId: string) => void;
}

export function PluginRow({
  plugin,
  busy,
  actionsPaused,
  actionsLocked = false,
  progress,
  onAction,
  onReleaseNotes,
}: PluginRowProps) {
  const [failedIconUrl, setFailedIconUrl] = useState<string | null>(null);
  const [versionsOpen, setVersionsOpen] = useState(false);

  const primary = primaryActionFor(plugin.state);
  const canRemove = plugin.installed && plugin.managed;
  const showVersions = plugin.state !== "unmanaged" && !actionsPaused;
  const busyPhase = busy ? (progress?.phase ?? "preparing") : null;
  const download = progress !== null && progress.phase === "downloading" ? progress : null;
  const received = download?.bytesReceived ?? 0;
  const total = download?.bytesTotal ?? null;
  const percent = download ? downloadPercent(received, total) : null;
  const shownVersion = versionText(plugin.installedVersion, plugin.availableVersion);
  const showIcon =
    typeof plugin.iconUrl === "string" && plugin.iconUrl !== "" && plugin.iconUrl !== failedIconUrl;
  const blocked = busy || actionsLocked;
  const releaseNotes = Array.isArray(plugin.releaseNotes) ? plugin.releaseNotes : [];

  let primaryTitle: string | undefined;
  if (primary) {
    if (actionsPaused && primary.action !== "adopt") primaryTitle = "Paused until the catalog loads";
    else if (primary.action === "reinstall") primaryTitle = "Replace the copy on disk with this version again";
    else if (primary.action === "adopt") primaryTitle = "Keep the copy on disk and manage it here";
  }
  const primaryLabel =
    busyPhase !== null && busyPhase !== "removing"
      ? (lookup(PHASE_LABELS, busyPhase) ?? primary?.label)
      : primary?.label;

  return (
    <li className="flex items-start gap-4 border-b border-line px-6 py-5 last:border-b-0">
      <div className="mt-0.5 flex size-10 shrink-0 items-center justify-center overflow-hidden rounded-lg bg-accent">
        {showIcon ? (
          <img
            src={plugin.iconUrl!}
            alt=""
            className="size-full object-cover"
            onError={() => setFailedIconUrl(plugin.iconUrl)}
          />
        ) : (
          <span aria-hidden="true" className="text-sm font-medium text-on-accent">
            {iconLetter(plugin.displayName)}
          </span>
        )}
      </div>

      <div className="min-w-0 flex-1">
        <div className="flex items-baseline gap-2.5">
          <h2 className="truncate text-[15px] font-medium text-ink">{plugin.displayName}</h2>
          <span className="shrink-0 font-mono text-xs text-ink-muted">{shownVersion}</span>
        </div>
        {typeof plugin.summary === "string" && plugin.summary !== "" && (
          <p className="mt-1 line-clamp-3 text-[13px] text-ink-muted">{plugin.summary}</p>
        )}
        <p className="mt-1 text-xs text-ink-muted">{lookup(STATE_LABELS, plugin.state)}</p>
        {plugin.state === "unmanaged" && (
          <p className="mt-1.5 text-xs text-ink-muted">
            This plugin is already on disk but was not installed here. Adopt keeps that copy and lets this app
            update or remove it.
          </p>
        )}
        {releaseNotes.length > 0 && (
          <ul className="mt-2 space-y-0.5">
            {releaseNotes.map((note, i) => (
              <li key={i} className="text-xs text-ink-muted">
                {`\u00b7 ${note}`}
              </li>
            ))}
          </ul>
        )}
        {((typeof plugin.releaseNotesUrl === "string" && plugin.releaseNotesUrl !== "") || showVersions) && (
          <div className="mt-1.5 flex gap-3">
            {typeof plugin.releaseNotesUrl === "string" && plugin.releaseNotesUrl !== "" && (
              <button type="button" className={smallLink} onClick={() => onReleaseNotes(plugin.pluginId)}>
                Release notes
              </button>
            )}
            {showVersions && (
              <button
                type="button"
                className={smallLink}
                aria-expanded={versionsOpen}
                onClick={() => setVersionsOpen((open) => !open)}
              >
                {versionsOpen ? "Hide versions" : "Versions"}
              </button>
            )}
          </div>
        )}
        {showVersions && versionsOpen && (
          <VersionsPanel
            pluginId={plugin.pluginId}
            installedVersion={plugin.installedVersion}
            disabled={blocked}
            onInstall={(action, version) => {
              setVersionsOpen(false);
              onAction(plugin.pluginId, action, version);
            }}
          />
        )}
        {download && (
          <div className="mt-2.5">
            <div
              role="progressbar"
              aria-label="Download progress"
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={percent ?? undefined}
              className="h-1 overflow-hidden rounded-full bg-line"
            >
              {percent !== null ? (
                <div
                  className="h-full rounded-full bg-accent transition-[width] duration-150 ease-out"
                  style={{ width: `${percent}%` }}
                />
              ) : (
                <div className="install-progress-indeterminate h-full rounded-full bg-accent" />
              )}
            </div>
            <p className="mt-1.5 text-xs text-ink-muted tabular-nums">
              {total !== null && total > 0
                ? `${formatBytes(received)} of ${formatBytes(total)}`
                : formatBytes(received)}
            </p>
          </div>
        )}
      </div>

      <div className="flex shrink-0 items-center gap-2 self-center">
        {canRemove && (
          <button
            type="button"
            className={quietButton}
            disabled={blocked}
            onClick={() => onAction(plugin.pluginId, "uninstall")}
          >
            {busyPhase === "removing" ? "Removing\u2026" : "Remove"}
          </button>
        )}
        {primary && (
          <button
            type="button"
            className={`${primaryBase} min-w-[86px] whitespace-nowrap px-3.5 py-1.5 text-[13px]`}
            disabled={blocked || (actionsPaused && primary.action !== "adopt")}
            title={primaryTitle}
            onClick={() => onAction(plugin.pluginId, primary.action)}
          >
            {primaryLabel}
          </button>
        )}
      </div>
    </li>
  );
}

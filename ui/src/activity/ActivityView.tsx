import { actionLabel, formatDateTime } from "../lib/format";
import type { ActivityEntry } from "../lib/types";
import { Details } from "../frame/Details";
import { stateText } from "../roles";

export interface ActivityViewProps {
  entries: ActivityEntry[] | null;
  error: string | null;
}

export function ActivityView({ entries, error }: ActivityViewProps) {
  if (typeof error === "string" && error !== "") {
    return <p className={`${stateText} text-ink`}>{error}</p>;
  }
  if (entries === null) {
    return <p className={`${stateText} text-ink-muted`}>Loading{"\u2026"}</p>;
  }
  if (entries.length === 0) {
    return <p className={`${stateText} text-ink-muted`}>No actions yet.</p>;
  }
  return (
    <ul>
      {entries.map((entry, index) => (
        <li
          key={`${entry.at}|${entry.pluginId}|${entry.action}|${index}`}
          className="border-b border-line px-6 py-3 last:border-b-0"
        >
          <p className="text-xs text-ink-muted">
            {`${formatDateTime(entry.at)} \u00b7 `}
            <span className="font-mono">{entry.pluginId}</span>
            {` \u00b7 ${actionLabel(entry.action)}`}
            {entry.outcome === "failed" && " \u00b7 Failed"}
          </p>
          <p className="mt-0.5 text-[13px] text-ink">{entry.summary}</p>
          <Details details={entry.details} summary={entry.summary} />
        </li>
      ))}
    </ul>
  );
}

import { detailsBlock, disclosureLine } from "../roles";

/**
 * The "Details" disclosure under a one-line message (the error box, an
 * activity entry): closed at first, drawn only when `details` is a non-empty
 * text that adds something to `summary`.
 */
export function Details({ details, summary }: { details: string | null | undefined; summary: string }) {
  if (typeof details !== "string" || details === "" || details === summary) return null;
  return (
    <details className="mt-1.5">
      <summary className={`text-xs text-ink-muted ${disclosureLine}`}>Details</summary>
      <pre className={detailsBlock}>{details}</pre>
    </details>
  );
}

// The boxes between the header and the page, in the order the page root
// draws them: app update, error, notice, offline.
import { formatCachedAt } from "../lib/format";
import type { CommandError } from "../lib/types";
import { box, textButton } from "../roles";
import { Details } from "./Details";

export interface UpdateBannerProps {
  version: string;
  updating: boolean;
  /** Update cannot start (an install or a plugin action runs); Dismiss always works. */
  disabled: boolean;
  onUpdate: () => void;
  onDismiss: (version: string) => void;
}

export function UpdateBanner({ version, updating, disabled, onUpdate, onDismiss }: UpdateBannerProps) {
  return (
    <div role="status" className={`${box} py-2.5`}>
      <div className="flex items-baseline justify-between gap-4">
        <p className="text-[13px] text-ink">Version {version} of this app is available.</p>
        <div className="flex items-baseline gap-4">
          <button
            type="button"
            disabled={disabled}
            onClick={onUpdate}
            className={`text-[13px] font-medium text-ink hover:text-ink-muted ${textButton}`}
          >
            {updating ? "Updating\u2026" : "Update"}
          </button>
          <button
            type="button"
            onClick={() => onDismiss(version)}
            className={`text-[13px] text-ink-muted hover:text-ink ${textButton}`}
          >
            Dismiss
          </button>
        </div>
      </div>
    </div>
  );
}

export interface ErrorBoxProps {
  error: CommandError;
  /** Offers "Try again" (while the catalog cannot be loaded). */
  canRetry: boolean;
  loading: boolean;
  onRetry: () => void;
}

/** The page's one place for a failure; the details sit behind a disclosure when they add anything. */
export function ErrorBox({ error, canRetry, loading, onRetry }: ErrorBoxProps) {
  return (
    <div role="alert" className={`${box} py-3`}>
      <div className="flex items-baseline justify-between gap-4">
        <p className="text-[13px] text-ink">{error.summary}</p>
        {canRetry && (
          <button
            type="button"
            disabled={loading}
            onClick={onRetry}
            className={`shrink-0 text-[13px] font-medium text-ink hover:text-ink-muted ${textButton}`}
          >
            Try again
          </button>
        )}
      </div>
      <Details details={error.details} summary={error.summary} />
    </div>
  );
}

export function NoticeBox({ notice }: { notice: string }) {
  return (
    <div className="mx-6 mb-4 rounded-lg border border-line px-4 py-3">
      <p className="text-[13px] text-ink-muted">{notice}</p>
    </div>
  );
}

/** The dashboard comes from the saved copy of the catalog. */
export function OfflineBanner({ cachedAt }: { cachedAt: string | null }) {
  return (
    <div className={`${box} py-3`}>
      <p className="text-[13px] text-ink">
        {`Couldn't load the catalog. Showing the copy saved ${formatCachedAt(
          cachedAt,
        )}. Install and update are paused until it loads again. Remove still works.`}
      </p>
    </div>
  );
}

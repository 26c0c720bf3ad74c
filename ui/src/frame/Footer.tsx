import type { AppUpdateStatus, ManagerInfo } from "../lib/types";
import { textButton } from "../roles";

export interface FooterProps {
  /** The dashboard's manager record, or null while there is no dashboard. */
  manager: ManagerInfo | null;
  update: AppUpdateStatus | null;
  /** Why the last app update did not install. */
  updateMessage: string | null;
  updating: boolean;
  updateDisabled: boolean;
  onUpdate: () => void;
  /** Each click on the version line (the developer-mode gesture). */
  onVersionClick: () => void;
}

/**
 * The version line and the app-update lines. Drawn only while one of them has
 * something to say: a status of "upToDate" or "notConfigured" says nothing.
 */
export function Footer({
  manager,
  update,
  updateMessage,
  updating,
  updateDisabled,
  onUpdate,
  onVersionClick,
}: FooterProps) {
  const available = update?.status === "available" ? update : null;
  const unavailable = update?.status === "unavailable";
  if (manager === null && available === null && !unavailable && updateMessage === null) return null;
  const below = manager !== null ? "mt-1.5" : undefined;
  return (
    <footer className="border-t border-line px-6 py-3 text-xs text-ink-muted">
      {manager !== null && (
        <p onClick={onVersionClick}>
          Version {manager.appVersion} · {manager.platform} {manager.arch}
        </p>
      )}
      {available !== null && (
        <p className={below}>
          App version {available.version} is available.{" "}
          <button
            type="button"
            disabled={updateDisabled}
            onClick={onUpdate}
            className={`text-ink-muted hover:text-ink ${textButton}`}
          >
            {updating ? "Updating\u2026" : "Update"}
          </button>
        </p>
      )}
      {unavailable && <p className={below}>Could not check for an app update.</p>}
      {updateMessage !== null && <p className="mt-1.5">{updateMessage}</p>}
    </footer>
  );
}

import { useEffect, useState } from "react";
import { getAppUpdateStatus, installAppUpdate } from "../lib/bridge";
import { readDismissedUpdate, writeDismissedUpdate } from "../lib/format";
import type { AppUpdateStatus } from "../lib/types";

/**
 * This app's own update: the status asked once per page load, the running
 * install, the message of an install that did not happen, and the version
 * whose banner the user dismissed (remembered across restarts). Neither call
 * fails, so nothing reaches the error box.
 */
export function useAppUpdate() {
  const [status, setStatus] = useState<AppUpdateStatus | null>(null);
  const [updating, setUpdating] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [dismissedVersion, setDismissedVersion] = useState<string | null>(() => readDismissedUpdate());

  useEffect(() => {
    let alive = true;
    void getAppUpdateStatus().then((reply) => {
      if (alive) setStatus(reply);
    });
    return () => {
      alive = false;
    };
  }, []);

  /** When the update installs the program ends, and no reply comes. */
  const startAppUpdate = async () => {
    setUpdating(true);
    setMessage(null);
    const result = await installAppUpdate();
    if (!result.installed) setMessage(result.message);
    setUpdating(false);
  };

  const dismissAppUpdate = (version: string) => {
    setDismissedVersion(version);
    writeDismissedUpdate(version);
  };

  const available = status?.status === "available" ? status : null;
  return {
    status,
    /** The version the banner offers, or null while there is no banner. */
    bannerVersion: available !== null && available.version !== dismissedVersion ? available.version : null,
    updating,
    message,
    startAppUpdate,
    dismissAppUpdate,
  };
}

import { useCallback, useEffect, useState } from "react";
import { getDashboardState } from "../lib/bridge";
import type { CommandError, DashboardState } from "../lib/types";
import type { PageMessages } from "../frame/messages";

/**
 * The last dashboard the core gave and whether a load runs. The first load
 * starts with the page. A failed load fills the error box and keeps the
 * dashboard that was there, so a failed Refresh leaves the list on screen; a
 * good one clears the error box.
 */
export function useDashboard({ setError }: Pick<PageMessages, "setError">) {
  const [dashboard, setDashboard] = useState<DashboardState | null>(null);
  const [loading, setLoading] = useState(true);

  /** Completes with true when the dashboard loaded; never fails. */
  const loadDashboard = useCallback(async (): Promise<boolean> => {
    setLoading(true);
    try {
      const state = await getDashboardState();
      setDashboard(state);
      setError(null);
      return true;
    } catch (e) {
      setError(e as CommandError);
      return false;
    } finally {
      setLoading(false);
    }
  }, [setError]);

  /**
   * Empties the dashboard, then loads it: after a catalog, channel or
   * developer-mode change the old list no longer stands, also when the new
   * one cannot be loaded.
   */
  const reloadDashboard = useCallback(async (): Promise<boolean> => {
    setDashboard(null);
    return loadDashboard();
  }, [loadDashboard]);

  useEffect(() => {
    void loadDashboard();
  }, [loadDashboard]);

  return { dashboard, loading, loadDashboard, reloadDashboard };
}

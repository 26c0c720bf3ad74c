import { useCallback, useEffect, useState } from "react";
import { getActivityLog } from "../lib/bridge";
import type { ActivityEntry, CommandError } from "../lib/types";
import type { PageId } from "../frame/pages";

/**
 * The activity list and the summary of its last failed load. It loads with
 * the page and again whenever the chosen page changes (choosing the tab that
 * is already chosen is no change). A failure stays on the Activity page: the
 * error box is not touched and the last good list is kept behind it.
 */
export function useActivity(page: PageId) {
  const [entries, setEntries] = useState<ActivityEntry[] | null>(null);
  const [error, setError] = useState<string | null>(null);

  /** Never fails. */
  const loadActivity = useCallback(async (): Promise<void> => {
    try {
      setEntries(await getActivityLog());
      setError(null);
    } catch (e) {
      setError((e as CommandError).summary);
    }
  }, []);

  useEffect(() => {
    void loadActivity();
  }, [page, loadActivity]);

  return { entries, error, loadActivity };
}

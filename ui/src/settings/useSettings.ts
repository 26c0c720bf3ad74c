import { useEffect, useState } from "react";
import { getPreferences, setCatalogUrl, setChannel, setDeveloperMode, setTheme } from "../lib/bridge";
import { applyTheme } from "../lib/format";
import type { Channel, CommandError, Preferences, Theme } from "../lib/types";
import type { PageMessages } from "../frame/messages";
import type { PageId } from "../frame/pages";

export interface SettingsWiring extends PageMessages {
  setPage: (page: PageId) => void;
  /** Empties the dashboard and loads it; true when it loaded. */
  reloadDashboard: () => Promise<boolean>;
}

/**
 * The stored preferences and the sequences behind the Settings page. The
 * preferences are read once at page start and their theme applied; until
 * they arrive (or when they cannot be read) Appearance and the
 * developer-mode gesture stay inert.
 */
export function useSettings({ setError, setNotice, setPage, reloadDashboard }: SettingsWiring) {
  const [preferences, setPreferences] = useState<Preferences | null>(null);

  useEffect(() => {
    getPreferences()
      .then((prefs) => {
        setPreferences(prefs);
        applyTheme(prefs.theme);
      })
      .catch(() => {
        // Without preferences, Appearance and the developer-mode gesture stay hidden.
      });
  }, []);

  /**
   * Stores a catalog setting on the Settings page, then loads the catalog it
   * points at; only a catalog that loads takes the user back to Plugins.
   * Completes when it is all over and never fails.
   */
  const changeCatalogSetting = async (store: () => Promise<void>) => {
    setPage("settings");
    setNotice(null);
    setError(null);
    try {
      await store();
    } catch (e) {
      setError(e as CommandError);
      return;
    }
    if (await reloadDashboard()) setPage("plugins");
  };

  const saveCatalogSource = (url: string | null) => changeCatalogSetting(() => setCatalogUrl(url));
  const changeChannel = (channel: Channel) => changeCatalogSetting(() => setChannel(channel));

  /** The new theme shows before the core answers and stays when storing it fails. */
  const changeTheme = async (theme: Theme) => {
    setPreferences((prefs) => (prefs ? { ...prefs, theme } : prefs));
    applyTheme(theme);
    try {
      await setTheme(theme);
    } catch (e) {
      setError(e as CommandError);
    }
  };

  const changeDeveloperMode = async (enabled: boolean) => {
    setNotice(null);
    setError(null);
    try {
      await setDeveloperMode(enabled);
    } catch (e) {
      setError(e as CommandError);
      return;
    }
    try {
      setPreferences(await getPreferences());
    } catch {
      // The new mode is stored; keep the page in step with it even though the
      // preferences could not be read back.
      setPreferences((prefs) => (prefs ? { ...prefs, developerMode: enabled } : prefs));
    }
    setNotice(
      enabled
        ? "Developer mode is on. The catalog source is under Settings \u203a Advanced."
        : "Developer mode is off.",
    );
    await reloadDashboard();
  };

  return { preferences, saveCatalogSource, changeChannel, changeTheme, changeDeveloperMode };
}

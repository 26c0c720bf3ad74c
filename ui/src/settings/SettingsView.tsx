import { useEffect, useRef, useState, type FormEvent } from "react";
import type { Channel, Preferences, Theme } from "../lib/types";
import {
  explanation,
  outlinedButton,
  primaryButton,
  quietButton,
  section,
  sectionHeading,
  selectField,
  textField,
} from "../roles";
import { AboutSection } from "./AboutSection";
import { SupportSection } from "./SupportSection";

export interface SettingsViewProps {
  source: string | null;
  disabled: boolean;
  catalogFailed: boolean;
  onSave: (url: string | null) => Promise<void>;
  channel: Channel | null;
  onChannel: (channel: Channel) => Promise<void>;
  preferences: Preferences | null;
  onTheme: (theme: Theme) => void;
  onDeveloperMode: (enabled: boolean) => void;
}

export function SettingsView({
  source,
  disabled,
  catalogFailed,
  onSave,
  channel,
  onChannel,
  preferences,
  onTheme,
  onDeveloperMode,
}: SettingsViewProps) {
  const developerMode = preferences !== null && preferences.developerMode;
  const [sourceText, setSourceText] = useState(source ?? "");
  const [saving, setSaving] = useState(false);
  const [advancedOpen, setAdvancedOpen] = useState(catalogFailed && developerMode);
  const blocked = disabled || saving;

  useEffect(() => {
    setSourceText(source ?? "");
  }, [source]);

  useEffect(() => {
    if (catalogFailed && developerMode) setAdvancedOpen(true);
  }, [catalogFailed, developerMode]);

  // The catalog field, created while the catalog fails, takes the keyboard
  // focus once it can: it may be created inside a closed Advanced section
  // (the preferences arrived after the failure) that opens a moment later.
  const catalogField = useRef<HTMLInputElement>(null);
  const focusCatalogField = useRef(false);
  useEffect(() => {
    // Only the field's creation counts (it exists while developer mode is
    // on), not a failure that comes later.
    if (developerMode && catalogFailed) focusCatalogField.current = true;
  }, [developerMode]);
  useEffect(() => {
    if (!focusCatalogField.current || !advancedOpen || catalogField.current === null) return;
    focusCatalogField.current = false;
    catalogField.current.focus();
  }, [advancedOpen, developerMode]);

  const save = async (value: string | null) => {
    setSaving(true);
    try {
      await onSave(value);
    } finally {
      setSaving(false);
    }
  };

  const submit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    const trimmed = sourceText.trim();
    void save(trimmed === "" ? null : trimmed);
  };

  const chooseChannel = async (value: Channel) => {
    setSaving(true);
    try {
      await onChannel(value);
    } finally {
      setSaving(false);
    }
  };

  return (
    <>
      {preferences !== null && (
        <section aria-labelledby="appearance-heading" className={section}>
          <label id="appearance-heading" htmlFor="appearance" className={sectionHeading}>
            Appearance
          </label>
          <p className={explanation}>System follows your computer's light or dark setting.</p>
          <select
            id="appearance"
            className={selectField}
            value={preferences.theme}
            onChange={(e) => onTheme(e.target.value as Theme)}
          >
            <option value="system">System</option>
            <option value="light">Light</option>
            <option value="dark">Dark</option>
          </select>
        </section>
      )}

      <SupportSection />
      <AboutSection />

      {(channel !== null || developerMode) && (
        <details
          className="p-6"
          open={advancedOpen}
          onToggle={(e) => setAdvancedOpen(e.currentTarget.open)}
        >
          <summary className="cursor-pointer text-[15px] font-medium text-ink">Advanced</summary>
          <div className="mt-4 space-y-6">
            {channel !== null && (
              <div>
                <label htmlFor="release-channel" className={sectionHeading}>
                  Release channel
                </label>
                <p className={explanation}>
                  Beta offers pre-release versions of plugins that have one, and the stable version of the rest.
                  Switching back to stable does not remove a beta you installed; choose an older version from the
                  plugin to go back.
                </p>
                <select
                  id="release-channel"
                  className={selectField}
                  value={channel}
                  disabled={blocked}
                  onChange={(e) => void chooseChannel(e.target.value as Channel)}
                >
                  <option value="stable">Stable</option>
                  <option value="beta">Beta</option>
                </select>
              </div>
            )}

            {developerMode && (
              <form onSubmit={submit}>
                <label htmlFor="catalog-source" className={sectionHeading}>
                  Catalog
                </label>
                <p className={explanation}>The plugin list is loaded from this URL, or from a path to index.json.</p>
                <input
                  id="catalog-source"
                  type="text"
                  className={textField}
                  value={sourceText}
                  placeholder={"https://\u2026 or a path to index.json"}
                  spellCheck={false}
                  disabled={blocked}
                  ref={catalogField}
                  onChange={(e) => setSourceText(e.target.value)}
                />
                <div className="mt-3 flex items-center gap-2">
                  <button type="submit" className={primaryButton} disabled={blocked}>
                    {saving ? "Saving\u2026" : "Save"}
                  </button>
                  <button
                    type="button"
                    className={quietButton}
                    disabled={blocked}
                    onClick={() => void save(null)}
                  >
                    Use default
                  </button>
                </div>
              </form>
            )}

            {developerMode && (
              <div>
                <p className={sectionHeading}>Developer mode</p>
                <p className={explanation}>
                  {preferences.developerModeLocked
                    ? "Always on in a development build."
                    : "On. The catalog above is in use. Turning it off goes back to the default catalog and keeps the saved one for later."}
                </p>
                {!preferences.developerModeLocked && (
                  <button
                    type="button"
                    className={outlinedButton}
                    disabled={blocked}
                    onClick={() => onDeveloperMode(false)}
                  >
                    Turn off
                  </button>
                )}
              </div>
            )}
          </div>
        </details>
      )}
    </>
  );
}

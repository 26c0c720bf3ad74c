import { useState } from "react";
import { fetchThirdPartyNotices, openLegalPage, type LegalPage } from "../lib/bridge";
import { explanation, linkButton, section, sectionHeading } from "../roles";

export function AboutSection() {
  // undefined: not loaded yet; null: this build has no notices.
  const [notices, setNotices] = useState<string | null | undefined>(undefined);

  const openPage = (kind: LegalPage) => {
    openLegalPage(kind).catch(() => {
      // A legal page that cannot be opened is not reported.
    });
  };

  const onToggle = (event: React.SyntheticEvent<HTMLDetailsElement>) => {
    if (event.currentTarget.open && notices === undefined) {
      void fetchThirdPartyNotices().then(setNotices);
    }
  };

  return (
    <section aria-labelledby="about-heading" className={section}>
      <h2 id="about-heading" className={sectionHeading}>
        About
      </h2>
      <p className={explanation}>
        {"This app and the plugins it installs are covered by the "}
        <button type="button" className={linkButton} onClick={() => openPage("license")}>
          Software License Agreement
        </button>
        {". How your data is handled is described in the "}
        <button type="button" className={linkButton} onClick={() => openPage("privacy")}>
          Privacy Policy
        </button>
        {"."}
      </p>
      <details className="mt-2" onToggle={onToggle}>
        <summary className="cursor-pointer text-[13px] text-ink-muted">Open-source licenses</summary>
        <pre className="mt-2 max-h-80 overflow-auto whitespace-pre-wrap rounded-lg border border-line bg-surface-sunken p-3 font-mono text-[11px] text-ink-muted">
          {notices === undefined
            ? "Loading\u2026"
            : notices === null
              ? "The license list is generated when the app is built, and this build does not have one."
              : notices}
        </pre>
      </details>
    </section>
  );
}

import { useState } from "react";
import { openSupportEmail, SUPPORT_EMAIL } from "../lib/bridge";
import { explanation, linkButton, section, sectionHeading } from "../roles";

export function SupportSection() {
  const [openFailed, setOpenFailed] = useState(false);

  const writeToSupport = async () => {
    setOpenFailed(false);
    try {
      await openSupportEmail();
    } catch {
      setOpenFailed(true);
    }
  };

  return (
    <section aria-labelledby="support-heading" className={section}>
      <h2 id="support-heading" className={sectionHeading}>
        Support
      </h2>
      <p className={explanation}>
        {"Email "}
        <button type="button" className={linkButton} onClick={() => void writeToSupport()}>
          {SUPPORT_EMAIL}
        </button>
        {
          " with as much detail as possible: what you were doing, what happened, the plugin and its version, your operating system and Resolve version, and the text of any error message."
        }
      </p>
      {openFailed && (
        <p className="mt-2 text-[13px] text-ink">
          {`Could not open your email app. Write to ${SUPPORT_EMAIL} from wherever you read email.`}
        </p>
      )}
    </section>
  );
}

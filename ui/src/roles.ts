// Class lists of the style roles that several views share.

export const box =
  "mx-6 mb-4 rounded-lg border border-line bg-surface-sunken px-4";

export const section = "px-6 pt-6";

export const sectionHeading = "block text-[15px] font-medium text-ink";

export const explanation = "mt-1 max-w-[65ch] text-[13px] text-ink-muted";

export const selectField =
  "mt-3 rounded-md border border-line bg-surface px-2.5 py-1.5 text-[13px] text-ink outline-none focus:border-ink disabled:opacity-40";

export const textField =
  "mt-4 block w-full rounded-md border border-line bg-surface px-2.5 py-1.5 font-mono text-xs text-ink outline-none placeholder:text-ink-muted/70 focus:border-ink disabled:opacity-40";

export const primaryBase =
  "rounded-md bg-accent font-medium text-on-accent transition-opacity duration-150 enabled:hover:opacity-85 disabled:opacity-40";

export const primaryButton = `${primaryBase} px-3 py-1.5 text-[13px]`;

export const quietButton =
  "whitespace-nowrap rounded-md px-3 py-1.5 text-[13px] text-ink-muted transition-colors duration-150 hover:bg-surface-sunken hover:text-ink disabled:opacity-40";

export const outlinedButton =
  "mt-3 rounded-md border border-line px-3 py-1.5 text-[13px] text-ink transition-colors duration-150 hover:bg-surface-sunken disabled:opacity-40";

export const linkButton =
  "text-ink underline underline-offset-2 transition-opacity duration-150 hover:opacity-70";

export const smallLink =
  "text-xs text-ink-muted underline-offset-2 transition-colors duration-150 hover:text-ink hover:underline";

export const detailsBlock =
  "mt-1.5 overflow-x-auto whitespace-pre-wrap font-mono text-xs text-ink-muted";

export const disclosureLine = "cursor-pointer";

export const stateText = "px-6 py-4 text-[13px]";

export const textButton = "transition-colors duration-150 disabled:opacity-40";

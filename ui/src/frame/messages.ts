import type { CommandError } from "../lib/types";

/**
 * The page root's error box and notice box, as its hooks see them: the two
 * state setters of `App`. Every sequence that can fail reports here, so the
 * page has one place that shows a failure. The setters are React state
 * setters and keep their identity for the page's life.
 */
export interface PageMessages {
  setError: (error: CommandError | null) => void;
  setNotice: (notice: string | null) => void;
}

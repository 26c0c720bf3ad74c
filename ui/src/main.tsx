import { createRoot } from "react-dom/client";
import { flushSync } from "react-dom";
import "./styles.css";
import { App } from "./App";
import { earlyDashboardSettled } from "./lib/bridge";

// The first draw waits this long at most for the dashboard asked for before
// the script loaded: an answer that is in by then is drawn with the page, in
// place of the loading state.
const FIRST_DRAW_WAIT_MS = 100;

// Drawn as soon as that answer is in, or the wait is over, without waiting
// for a paint, so that the page's other start-up calls go out at once.
const root = createRoot(document.getElementById("root")!);
const draw = () => flushSync(() => root.render(<App />));
void Promise.race([earlyDashboardSettled(), new Promise((done) => setTimeout(done, FIRST_DRAW_WAIT_MS))]).then(draw);

import { createRoot } from "react-dom/client";
import { flushSync } from "react-dom";
import "./styles.css";
import { App } from "./App";

// The page is drawn at once, while its script runs, so that its start-up
// calls go out now rather than after the first paint.
const root = createRoot(document.getElementById("root")!);
flushSync(() => root.render(<App />));

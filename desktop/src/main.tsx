// Entry of the page: mounts the error boundary with the root controller
// inside it into the one #root element of index.html.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { ErrorBoundary } from "./workspace/ErrorBoundary";
import { AppRoot } from "./workspace/AppRoot";
// The feature modules register with the hosts before the first render.
import "./features";
import { applyAppearance, loadAppearance } from "./workspace/appearance";
import "./settings/theme.css";
import "./styles.css";
import "./workspace/workspace.css";

// The stored appearance is applied before the first render, so the page
// never flashes in the wrong theme.
applyAppearance(loadAppearance());

const container = document.getElementById("root");
if (!container) throw new Error("#root 不存在");
createRoot(container).render(
  <StrictMode>
    <ErrorBoundary>
      <AppRoot />
    </ErrorBoundary>
  </StrictMode>,
);

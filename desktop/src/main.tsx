// Entry of the page: mounts the error boundary with the root controller
// inside it into the one #root element of index.html.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { ErrorBoundary } from "./workspace/ErrorBoundary";
import { AppRoot } from "./workspace/AppRoot";
import "./styles.css";

const container = document.getElementById("root");
if (!container) throw new Error("#root 不存在");
createRoot(container).render(
  <StrictMode>
    <ErrorBoundary>
      <AppRoot />
    </ErrorBoundary>
  </StrictMode>,
);

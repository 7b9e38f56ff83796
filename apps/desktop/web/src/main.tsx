import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { AppProvider } from "./app/AppProvider";
import { applyHighlight, storedHighlight } from "./lib/prefs";
import { Shell } from "./shell/Shell";
import "./styles.css";

applyHighlight(storedHighlight(), false);

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <AppProvider>
        <Shell />
      </AppProvider>
    </StrictMode>,
  );
}

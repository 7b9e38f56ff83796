// The upload dialog on its own page for the browser tests, over the scripted host; closing it
// writes "closed" out.
import { useState } from "react";
import { createRoot } from "react-dom/client";
import { AppProvider } from "../../src/app/AppProvider";
import type { LibraryItem } from "../../src/bridge/types";
import { Toasts } from "../../src/ui/controls";
import { UploadDialog } from "../../src/views/upload/UploadDialog";
import "../../src/styles.css";

const item: LibraryItem = {
  id: "01J0000000000000000000CLIP",
  kind: "clip",
  title: "Ace on Inferno",
  path: "/home/player/Videos/Zavo/clips/01J0000000000000000000CLIP.mp4",
  createdAt: "2026-03-05T14:05:00+01:00",
  durationSeconds: 29.6,
  sizeBytes: 48_234_496,
  width: 1920,
  height: 1080,
  hasAudio: true,
  thumbnail: null,
  uploads: [],
};

function Harness() {
  const [open, setOpen] = useState(true);
  return (
    <AppProvider>
      {open ? <UploadDialog item={item} onClose={() => setOpen(false)} /> : <output id="state">closed</output>}
      <Toasts />
    </AppProvider>
  );
}

const root = document.getElementById("root");
if (root) createRoot(root).render(<Harness />);

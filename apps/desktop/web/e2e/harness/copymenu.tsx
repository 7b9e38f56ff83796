// A page with copy menus in three places for the browser tests: near the top left, near the
// bottom edge and at the right edge. The last limit chosen is written out.
import { useState, type CSSProperties } from "react";
import { createRoot } from "react-dom/client";
import { CopyMenu } from "../../src/clips/CopyMenu";
import "../../src/styles.css";

const spots: { id: string; style: CSSProperties; variant: "card" | "save" | "detail" }[] = [
  { id: "top", style: { left: 300, top: 40 }, variant: "detail" },
  { id: "bottom", style: { left: 300, bottom: 12 }, variant: "save" },
  { id: "right", style: { right: 0, top: 120 }, variant: "card" },
];

function Harness() {
  const [chosen, setChosen] = useState("none");
  return (
    <div style={{ position: "fixed", inset: 0 }}>
      {spots.map((spot) => (
        <div key={spot.id} id={`spot-${spot.id}`} style={{ position: "absolute", ...spot.style }}>
          <CopyMenu
            variant={spot.variant}
            title="Ace"
            sizeBytes={12_000_000}
            onCopy={(limit) => setChosen(`${spot.id}:${limit ?? "original"}`)}
            zavo={spot.id === "top" ? { label: "Upload & copy Zavo link", busy: false, onCopyLink: () => setChosen("top:zavo") } : null}
          />
        </div>
      ))}
      <output id="state" style={{ position: "absolute", left: 20, top: 300 }}>
        {chosen}
      </output>
    </div>
  );
}

const root = document.getElementById("root");
if (root) createRoot(root).render(<Harness />);

// A page with one Trimmer for the browser tests: its selection and playhead are written out so the
// test can read what a drag did.
import { useState } from "react";
import { createRoot } from "react-dom/client";
import { Trimmer } from "../../src/ui/Trimmer";
import "../../src/styles.css";

const DURATION = 60;

function Harness() {
  const [range, setRange] = useState<[number, number]>([20, 40]);
  const [playhead, setPlayhead] = useState(25);
  return (
    <div style={{ width: 600, padding: 40 }}>
      <Trimmer duration={DURATION} start={range[0]} end={range[1]} playhead={playhead} onChange={(s, e) => setRange([s, e])} onSeek={setPlayhead} />
      <output id="state">{JSON.stringify({ start: range[0], end: range[1], playhead })}</output>
    </div>
  );
}

const root = document.getElementById("root");
if (root) createRoot(root).render(<Harness />);

// Slots of the Settings view for the sections that arrive with their own work: the clip-server
// account and the other upload targets. Both store the settings' targets themselves (never the
// view's draft), so they take no props; each stand-in keeps the ids the sidebar's anchor and the
// view's headings use, so replacing one is a change of this file only.

/** The clip-server account section: the element with id "zavo", its heading "s-zavo". */
export function ServerSection() {
  return (
    <section className="panel settings-section" id="zavo" aria-labelledby="s-zavo" data-slot="server-section">
      <h2 id="s-zavo">Zavo</h2>
    </section>
  );
}

/** The S3-compatible upload targets. */
export function TargetsSection() {
  return (
    <section className="panel settings-section" aria-labelledby="s-targets" data-slot="targets-section">
      <h2 id="s-targets">Other upload targets</h2>
    </section>
  );
}

// The Library section: the folder that keeps clips, recordings, imports and thumbnails.
import type { Settings } from "../../bridge/types";
import { Field } from "../../ui/controls";
import type { SetField } from "./AudioSection";
import { usePathChoice } from "./usePathChoice";

export function LibrarySection({ draft, set }: { draft: Settings; set: SetField }) {
  const choose = usePathChoice(set);
  const chooseLibrary = () => choose({ title: "Choose the library folder", directory: true, defaultPath: draft.libraryDir }, "libraryDir");
  return (
    <section className="panel settings-section" aria-labelledby="s-library">
      <h2 id="s-library">Library</h2>
      <Field label="Library folder" hint="Clips, recordings, imports and thumbnails are kept here." htmlFor="settings-library">
        <input
          id="settings-library"
          type="text"
          className="path-input"
          spellCheck={false}
          value={draft.libraryDir}
          onChange={(e) => set("libraryDir", e.target.value)}
        />
        <button type="button" className="btn btn-secondary" onClick={chooseLibrary}>
          Browse…
        </button>
      </Field>
    </section>
  );
}

// The Library's head: the title, how many items take how much room, and the import button (which
// counts the imports under way); under it the kind filter and the title search.
import { useApp } from "../../app/AppProvider";
import { formatBytes } from "../../lib/format";
import { Segmented, Spinner } from "../../ui/controls";
import { Icon } from "../../ui/Icon";
import type { Counts, KindFilter } from "./model";
import type { LibraryAdding } from "./useLibraryItems";

/** What shows until the list has arrived: how far the first load is in adding found videos, or "Loading…". */
export function loadingText(adding: LibraryAdding | null): string {
  if (!adding || adding.found === 0) return "Loading…";
  return `Adding ${adding.found} videos found in the library folder… ${adding.added} of ${adding.found}`;
}

export interface LibraryHeaderProps {
  loaded: boolean;
  counts: Counts;
  pending: number;
  onImport: () => void;
  adding?: LibraryAdding | null;
}

export function LibraryHeader({ loaded, counts, pending, onImport, adding = null }: LibraryHeaderProps) {
  const { settings } = useApp();
  return (
    <header className="view-header">
      <div>
        <h1 className="view-title">Library</h1>
        <p className="muted" title={settings?.libraryDir}>
          {loaded ? `${counts.all} ${counts.all === 1 ? "item" : "items"} · ${formatBytes(counts.bytes)}` : loadingText(adding)}
        </p>
      </div>
      <button type="button" className="btn btn-secondary" disabled={pending > 0} onClick={onImport}>
        {pending > 0 ? (
          <>
            <Spinner label="Importing" /> {`Importing ${pending}…`}
          </>
        ) : (
          <>
            <Icon name="import" size={14} /> Import
          </>
        )}
      </button>
    </header>
  );
}

export interface LibraryToolbarProps {
  counts: Counts;
  filter: KindFilter;
  onFilter: (filter: KindFilter) => void;
  search: string;
  onSearch: (text: string) => void;
}

export function LibraryToolbar({ counts, filter, onFilter, search, onSearch }: LibraryToolbarProps) {
  return (
    <div className="toolbar">
      <Segmented<KindFilter>
        label="Filter by kind"
        value={filter}
        onChange={onFilter}
        options={[
          { value: "all", label: `All ${counts.all}` },
          { value: "clip", label: `Clips ${counts.clip}` },
          { value: "recording", label: `Recordings ${counts.recording}` },
          { value: "import", label: `Imports ${counts.import}` },
        ]}
      />
      <label className="search">
        <span className="sr-only">Search titles</span>
        <input type="search" className="input" placeholder="Search titles" value={search} onChange={(event) => onSearch(event.target.value)} />
      </label>
    </div>
  );
}

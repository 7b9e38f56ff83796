// The detail pane's head line: the title (or its rename field) and the rename, show-in-folder,
// delete and close buttons.
import { useApp } from "../../app/AppProvider";
import { api } from "../../bridge/bridge";
import type { LibraryItem } from "../../bridge/types";
import { Icon } from "../../ui/Icon";
import { useTitleEdit } from "./useTitleEdit";

export function DetailHeader({ item, onDelete, onClose }: { item: LibraryItem; onDelete: () => void; onClose: () => void }) {
  const { attempt } = useApp();
  const title = useTitleEdit(item);
  return (
    <div className="detail-header">
      {title.editing ? (
        <input
          type="text"
          className="input title-input"
          aria-label="Title"
          value={title.draft}
          autoFocus
          onChange={(event) => title.setDraft(event.target.value)}
          onKeyDown={title.onKey}
          onBlur={() => void title.commit()}
        />
      ) : (
        <h2 className="detail-title truncate" title={item.title}>
          {item.title}
        </h2>
      )}
      {title.editing ? null : (
        <button type="button" className="btn btn-secondary btn-small" onClick={title.start}>
          <Icon name="edit" size={14} /> Rename
        </button>
      )}
      <button type="button" className="btn btn-secondary btn-small" onClick={() => void attempt(() => api.libraryReveal(item.id))}>
        <Icon name="folder" size={14} /> Show in folder
      </button>
      <button type="button" className="btn btn-secondary btn-small is-danger-text" onClick={onDelete}>
        <Icon name="trash" size={14} /> Delete
      </button>
      <span className="detail-header-rule" />
      <button type="button" className="btn btn-secondary btn-small" aria-label="Close details" title="Close" onClick={onClose}>
        <Icon name="close" size={14} />
      </button>
    </div>
  );
}

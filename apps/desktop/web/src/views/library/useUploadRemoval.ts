// Taking a shared link down: the link asked about, the wording its target calls for, and the
// confirmed removal, after which the link is forgotten and a toast says it is done.
import { useState } from "react";
import { useApp } from "../../app/AppProvider";
import { api } from "../../bridge/bridge";
import type { LibraryItem, UploadRecord } from "../../bridge/types";
import { forgetServerLink } from "../../server/uploads";
import { removalOf } from "./model";

export function useUploadRemoval(item: LibraryItem) {
  const { attempt, toast, settings } = useApp();
  const [removing, setRemoving] = useState<UploadRecord | null>(null);
  const [busy, setBusy] = useState(false);
  const removal = removing ? removalOf(removing, settings) : null;

  const confirm = async () => {
    if (!removing || !removal) return;
    setBusy(true);
    const done = await attempt(() => api.zavoRemoveUpload(item.id, removing.url));
    setBusy(false);
    setRemoving(null);
    if (done === undefined) return;
    forgetServerLink(item.id, removing.url);
    toast("success", removal.done);
  };

  return { removal, busy, ask: setRemoving, cancel: () => setRemoving(null), confirm };
}

export type UploadRemoval = ReturnType<typeof useUploadRemoval>;

// Running the upload: its phase, the progress the host reports for this item and target, and on
// success the link copied (a link from a bucket is no Zavo server link). The upload runs through
// the page's upload registry, so it carries on after the dialog closes.
import { useEffect, useRef, useState } from "react";
import { useApp } from "../../app/AppProvider";
import { api, normalizeError, onUploadProgress } from "../../bridge/bridge";
import type { LibraryItem, TargetConfig, UploadProgress } from "../../bridge/types";
import { forgetServerLink, isUploading, runUpload } from "../../server/uploads";
import { copyText } from "../../ui/clipboard";
import { useEventListener } from "../../ui/hooks";
import { isServer, uploadMeta, type Phase, type UploadForm } from "./model";

export function useUploadRun(item: LibraryItem, targetId: string, target: TargetConfig | undefined, form: UploadForm) {
  const { toast } = useApp();
  const [phase, setPhase] = useState<Phase>({ kind: "form" });
  const [progress, setProgress] = useState<UploadProgress | null>(null);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  const latestTarget = useRef(targetId);
  latestTarget.current = targetId;
  useEventListener(onUploadProgress, (event: UploadProgress) => {
    if (event.id === item.id && event.targetId === latestTarget.current) setProgress(event);
  });

  const upload = async () => {
    if (!target) return;
    if (isUploading(item.id)) {
      toast("info", "This clip is already uploading");
      return;
    }
    setPhase({ kind: "uploading" });
    setProgress(null);
    const chosen = target;
    const meta = uploadMeta(form, item, isServer(chosen));
    try {
      const outcome = await runUpload(item.id, chosen.id, () => api.upload(item.id, chosen.id, meta), toast);
      if (alive.current) setPhase({ kind: "done", url: outcome.url });
      if (!isServer(chosen)) forgetServerLink(item.id, outcome.url);
      try {
        await copyText(outcome.url);
        toast("success", isServer(chosen) ? "Zavo link copied — paste it in Discord to play it there" : "Link copied");
      } catch {
        // the link shows in the dialog with its own copy button
      }
    } catch (failure) {
      if (alive.current) setPhase({ kind: "error", message: normalizeError(failure).message });
    }
  };

  return { phase, progress, uploading: phase.kind === "uploading", upload };
}

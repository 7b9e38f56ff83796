// The engine's events keep the shared state current: the status, the warnings, the library's
// change marker and the last saved item, with a toast for what the user should know; the
// automatic uploads' progress is followed as well. A capture that runs ends the warning of the
// desktop's screen-sharing dialog: the desktop has shared the screens.
import { useState } from "react";
import { api, onEngineEvent, onUploadProgress } from "../bridge/bridge";
import type { EngineEvent, EngineStatus, LibraryItem, UploadProgress } from "../bridge/types";
import { roundHalfUp } from "../lib/format";
import { followAutoUpload } from "../server/uploads";
import { useEventListener } from "../ui/hooks";
import { SCREEN_SHARE_DIALOG } from "./screenShare";
import type { ToastKind } from "./useToasts";

export interface EngineEventTargets {
  setStatus: (status: EngineStatus) => void;
  addWarning: (message: string, onceOnly: boolean) => void;
  withdrawWarning: (message: string) => void;
  toast: (kind: ToastKind, message: string) => void;
}

export interface LibraryMarks {
  /** Counts the library's changes. */
  libraryVersion: number;
  lastSaved: LibraryItem | null;
}

export function useEngineEvents({ setStatus, addWarning, withdrawWarning, toast }: EngineEventTargets): LibraryMarks {
  const [libraryVersion, setLibraryVersion] = useState(0);
  const [lastSaved, setLastSaved] = useState<LibraryItem | null>(null);

  useEventListener(onEngineEvent, (event: EngineEvent) => {
    switch (event.type) {
      case "status": {
        const { type: _type, ...next } = event;
        setStatus(next);
        if (next.error) addWarning(next.error, false);
        if (next.capturing) withdrawWarning(SCREEN_SHARE_DIALOG);
        break;
      }
      case "libraryChanged":
        setLibraryVersion((v) => v + 1);
        break;
      case "clipSaved": {
        setLastSaved(event.item);
        setLibraryVersion((v) => v + 1);
        // A new clip's automatic upload is the program's, with or without a page: its
        // progress payloads are followed below.
        const behind =
          event.behindSeconds !== undefined
            ? `; capture is falling behind, so the clip ends ${event.behindSeconds} s before now`
            : event.picturesLeftOut
              ? "; capture is falling behind, so the clip holds fewer pictures than it should"
              : "";
        toast("success", `Clip saved — ${roundHalfUp(event.item.durationSeconds ?? 0)} s${behind}`);
        break;
      }
      case "saveNotice":
        toast("info", event.message);
        break;
      case "recordingSaved":
        setLastSaved(event.item);
        setLibraryVersion((v) => v + 1);
        toast("success", "Recording saved");
        break;
      case "captureStopped":
        if (event.error) addWarning(`Capture stopped: ${event.error}`, false);
        api.getStatus().then(setStatus, () => {});
        break;
      case "warning":
        addWarning(event.message, true);
        break;
      case "autoCapture":
        if (event.action === "started") toast("info", `Capture started: ${event.trigger}`);
        else if (event.action === "stopped") toast("info", `Capture stopped: ${event.trigger} closed`);
        else addWarning(`Capture did not start for ${event.trigger}: ${event.message ?? "unknown error"}`, false);
        break;
      default:
        break;
    }
  });

  useEventListener(onUploadProgress, (payload: UploadProgress) => followAutoUpload(payload, toast));

  return { libraryVersion, lastSaved };
}

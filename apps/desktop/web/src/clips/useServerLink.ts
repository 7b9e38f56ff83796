// A clip's link on the clip server: whether a server is set up, the link made by an upload,
// the account's state, the link's view count and a running upload, with the actions that upload
// and copy the link.
import { useCallback } from "react";
import { useApp } from "../app/AppProvider";
import type { LibraryItem, ServerStatus, UploadRecord } from "../bridge/types";
import { useServerAccount, viewsOf } from "../server/account";
import { serverTargetOf } from "../server/targets";
import { isUploading, serverLinkOf, uploadAndCopyLink, useUploadProgress, type Progress } from "../server/uploads";

export interface ServerLink {
  available: boolean;
  link: UploadRecord | undefined;
  status: ServerStatus | null;
  views: number | undefined;
  upload: Progress | undefined;
  busy: boolean;
  canUpload: boolean;
  canCopy: boolean;
  label: string;
  copyLink: (item: LibraryItem) => Promise<void>;
  uploadOnly: (item: LibraryItem) => Promise<void>;
}

export function useServerLink(item: LibraryItem): ServerLink {
  const { settings, toast } = useApp();
  const target = serverTargetOf(settings);
  const account = useServerAccount(target?.id);
  const progress = useUploadProgress(item.id);
  const link = serverLinkOf(item, settings);
  const status = account.status;
  const busy = isUploading(item.id);
  const canUpload = !!status && status.online && status.hasKey && !status.keyRejected && !link && !busy;

  const copyLink = useCallback(async (clip: LibraryItem) => {
    await uploadAndCopyLink(clip, settings, toast, true);
  }, [settings, toast]);
  const uploadOnly = useCallback(async (clip: LibraryItem) => {
    await uploadAndCopyLink(clip, settings, toast, false);
  }, [settings, toast]);

  return {
    available: !!target,
    link,
    status,
    views: viewsOf(account, link?.remoteId),
    upload: busy || progress?.processing ? progress : undefined,
    busy,
    canUpload,
    canCopy: !!link || canUpload || busy,
    label: link ? "Copy Zavo link" : "Upload & copy Zavo link",
    copyLink,
    uploadOnly,
  };
}

/** The state of an upload as the copy menus show it. */
export function uploadProgressText(progress: Progress): string {
  return progress.processing ? "Processing on the server…" : `Uploading to Zavo… ${Math.round(progress.fraction * 100)}%`;
}

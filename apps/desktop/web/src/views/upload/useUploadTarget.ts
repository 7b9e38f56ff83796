// The target the upload dialog sends to and whether a key (or sign-in) is stored for it.
import { useEffect, useState } from "react";
import { useApp } from "../../app/AppProvider";
import { api } from "../../bridge/bridge";
import { defaultUploadTarget, isServer } from "./model";

export function useUploadTarget() {
  const { settings } = useApp();
  const targets = settings?.targets ?? [];
  // The user's pick while it is one of the targets, else the starting one (also once settings that
  // arrive after the dialog opened give it its targets): derived, so a late default never undoes a pick.
  const [picked, setPicked] = useState<string | null>(null);
  const targetId = picked !== null && targets.some((t) => t.id === picked) ? picked : defaultUploadTarget(targets);
  const [hasKey, setHasKey] = useState<boolean | null>(null);
  const target = targets.find((t) => t.id === targetId);

  useEffect(() => {
    let current = true;
    setHasKey(null);
    if (!targetId) return;
    api.targetHasSecret(targetId).then(
      (answer) => current && setHasKey(answer === true),
      () => current && setHasKey(false),
    );
    return () => {
      current = false;
    };
  }, [targetId]);

  return {
    targets,
    targetId,
    pick: setPicked,
    target,
    server: isServer(target),
    baseUrl: target?.kind === "hushReels" ? target.baseUrl : null,
    /** Null while the answer is awaited. */
    hasKey,
  };
}

export type UploadTarget = ReturnType<typeof useUploadTarget>;

// What the clip-server account panel does: whether a key is stored (asked again after each check
// of the account), which of its dialogs is open, and its actions, each inside `attempt` (a failure
// is an error toast) with a success toast and the account checked again where it changed.
import { useEffect, useState } from "react";
import { useApp } from "../../app/AppProvider";
import { api } from "../../bridge/bridge";
import type { ServerTarget } from "../../bridge/types";
import { refreshServerAccount } from "../../server/account";

export type Open = "address" | "remove" | "create" | "id" | "key" | "signOut" | "newId" | "unlink" | null;

export interface ServerAccountActions {
  /** Null until the keychain answers. */
  hasKey: boolean | null;
  open: Open;
  setOpen: (open: Open) => void;
  close: () => void;
  /** A new Zavo ID is being made. */
  newIdBusy: boolean;
  /** Stores the changed target; true when it was stored. */
  saveTarget: (next: ServerTarget) => Promise<boolean>;
  removeServer: () => Promise<void>;
  signOut: () => Promise<void>;
  copyKey: () => Promise<void>;
  newId: () => Promise<void>;
  unlink: () => Promise<void>;
  /** After a sign-in dialog is done: its name, or the fallback text, is toasted. */
  signedIn: (name: string | null | undefined, fallback: string) => void;
}

/** Runs a native step that answers nothing inside `attempt`; true when it went through. */
const done = (step: () => Promise<unknown>) => async () => {
  await step();
  return true;
};

export function useServerAccountActions(target: ServerTarget, checkedAt: number): ServerAccountActions {
  const { settings, saveSettings, attempt, toast } = useApp();
  const [hasKey, setHasKey] = useStoredKey(target.id, checkedAt);
  const [open, setOpen] = useState<Open>(null);
  const [newIdBusy, setNewIdBusy] = useState(false);
  const close = () => setOpen(null);

  const saveTarget = async (next: ServerTarget) => {
    if (!settings) return false;
    const stored = await attempt(() => saveSettings({ ...settings, targets: settings.targets.map((t) => (t.id === next.id ? next : t)) }));
    return !!stored;
  };

  const removeServer = async () => {
    close();
    if (!settings) return;
    const stored = await attempt(() => saveSettings({ ...settings, targets: settings.targets.filter((t) => t.id !== target.id) }));
    if (!stored) return;
    await attempt(() => api.targetClearSecret(target.id));
    void refreshServerAccount(null);
    toast("success", "Zavo server removed");
  };

  const signOut = async () => {
    close();
    if (!(await attempt(done(() => api.targetClearSecret(target.id))))) return;
    setHasKey(false);
    void refreshServerAccount(target.id);
    toast("success", "Signed out of Zavo");
  };

  const copyKey = async () => {
    if (await attempt(done(() => api.zavoCopyKey(target.id)))) toast("success", "Zavo key copied");
  };

  const newId = async () => {
    close();
    setNewIdBusy(true);
    const made = await attempt(done(() => api.zavoNewId(target.id)));
    setNewIdBusy(false);
    if (!made) return;
    await refreshServerAccount(target.id);
    toast("success", "New Zavo ID made");
  };

  const unlink = async () => {
    close();
    if (!(await attempt(done(() => api.zavoUnlinkDiscord(target.id))))) return;
    await refreshServerAccount(target.id);
    toast("success", "Discord unlinked");
  };

  const signedIn = (name: string | null | undefined, fallback: string) => {
    close();
    setHasKey(true);
    toast("success", name ? `Signed in as ${name}` : fallback);
  };

  return { hasKey, open, setOpen, close, newIdBusy, saveTarget, removeServer, signOut, copyKey, newId, unlink, signedIn };
}

/** Whether the keychain holds the target's key, asked again after each check of the account. */
function useStoredKey(targetId: string, checkedAt: number): [boolean | null, (hasKey: boolean) => void] {
  const [hasKey, setHasKey] = useState<boolean | null>(null);
  useEffect(() => {
    let current = true;
    api.targetHasSecret(targetId).then(
      (answer) => current && setHasKey(answer === true),
      () => current && setHasKey(false),
    );
    return () => {
      current = false;
    };
  }, [targetId, checkedAt]);
  return [hasKey, setHasKey];
}

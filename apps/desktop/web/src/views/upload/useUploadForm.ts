// The upload dialog's form, starting on the item's title and the visibility last chosen, and the
// clip server's games to pick from (null while awaited), asked afresh, with the game cleared, for
// every target.
import { useEffect, useState } from "react";
import { api } from "../../bridge/bridge";
import type { Game, LibraryItem } from "../../bridge/types";
import { readPref } from "../../lib/prefs";
import type { UploadForm } from "./model";

export function useUploadForm(item: LibraryItem, targetId: string, baseUrl: string | null) {
  const [games, setGames] = useState<Game[] | null>(null);
  const [form, setForm] = useState<UploadForm>(() => ({
    title: item.title,
    description: "",
    gameSlug: "",
    tags: "",
    visibility: readPref("zavoVisibility") === "public" ? "public" : "unlisted",
  }));

  useEffect(() => {
    let current = true;
    setGames(null);
    setForm((f) => ({ ...f, gameSlug: "" }));
    if (baseUrl === null) return;
    api.hushreelsGames(baseUrl).then(
      (list) => current && setGames(Array.isArray(list) ? list : []),
      () => current && setGames([]),
    );
    return () => {
      current = false;
    };
  }, [targetId, baseUrl]);

  const set = <K extends keyof UploadForm>(field: K, value: UploadForm[K]) => setForm((f) => ({ ...f, [field]: value }));
  return { form, set, games };
}

export type UploadFormState = ReturnType<typeof useUploadForm>;

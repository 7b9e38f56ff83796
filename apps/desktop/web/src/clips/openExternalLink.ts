// Opens an address in the user's browser through the program. The program refuses new windows of
// its own, so when it cannot open the link the page's fallback window does not appear either;
// then the reason is shown instead of nothing happening.
import { api, normalizeError } from "../bridge/bridge";
import type { ToastFn } from "../server/uploads";

export async function openExternalLink(url: string, toast?: ToastFn): Promise<void> {
  try {
    await api.openLink(url);
  } catch (failure) {
    const opened = window.open(url, "_blank", "noopener,noreferrer");
    if (!opened) toast?.("error", normalizeError(failure).message);
  }
}

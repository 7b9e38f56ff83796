// What the page takes from the desktop shell itself, over the same port as the program's commands:
// the current window, the file dialogs, the updater, process restart and files dragged onto the
// window. Each shell command is "plugin:" + group + "|" + command.
import { hasHost, port, type Unlisten } from "./port";
import { invokeCommand } from "./bridge";

export interface ResizeEvent {
  maximized: boolean;
  width: number;
  height: number;
}

export interface AppWindow {
  isMaximized(): Promise<boolean>;
  isVisible(): Promise<boolean>;
  isMinimized(): Promise<boolean>;
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  internalToggleMaximize(): Promise<void>;
  close(): Promise<void>;
  startDragging(): Promise<void>;
  onResized(handler: (event: ResizeEvent) => void): Promise<Unlisten>;
}

const windowCommand = (name: string) => () => invokeCommand<null>(`plugin:window|${name}`).then(() => {});

const theWindow: AppWindow = {
  isMaximized: () => invokeCommand<boolean>("plugin:window|is_maximized").then(Boolean),
  isVisible: () => invokeCommand<boolean>("plugin:window|is_visible").then(Boolean),
  isMinimized: () => invokeCommand<boolean>("plugin:window|is_minimized").then(Boolean),
  minimize: windowCommand("minimize"),
  toggleMaximize: windowCommand("toggle_maximize"),
  internalToggleMaximize: windowCommand("internal_toggle_maximize"),
  close: windowCommand("close"),
  startDragging: windowCommand("start_dragging"),
  onResized: (handler) =>
    port().listen("shell://window-resized", (payload) => handler(payload as ResizeEvent)),
};

/** The page's window ("main"). Throws when the page runs without a host. */
export function currentWindow(): AppWindow {
  if (!hasHost()) throw new Error("The page runs outside the Zavo window.");
  return theWindow;
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  defaultPath?: string;
  directory?: boolean;
  multiple?: boolean;
  filters?: DialogFilter[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

/** The native open dialog: a path, a list of paths (multiple) or null when cancelled. */
export function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invokeCommand("plugin:dialog|open", { options });
}

/** The native save dialog: a path or null when cancelled. */
export function saveDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  return invokeCommand("plugin:dialog|save", { options });
}

/** Restarts the program; the promise never settles when it works. */
export function relaunch(): Promise<void> {
  return invokeCommand<null>("plugin:process|restart").then(() => {});
}

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export interface Update {
  version: string;
  currentVersion: string;
  date: string | null;
  body: string | null;
  /** Downloads and installs the update; progress arrives through the handler. */
  downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void>;
  /** Lets go of the update offered (nothing to hold on this host). */
  close(): Promise<void>;
}

interface UpdateOffer {
  version: string;
  currentVersion: string;
  date?: string | null;
  body?: string | null;
}

/** One update check through the shell's updater; null when no update is offered. */
export async function checkUpdate(): Promise<Update | null> {
  const offer = await invokeCommand<UpdateOffer | null>("plugin:updater|check");
  if (!offer) return null;
  return {
    version: String(offer.version),
    currentVersion: String(offer.currentVersion),
    date: offer.date ?? null,
    body: offer.body ?? null,
    downloadAndInstall: async () => {
      await invokeCommand("plugin:updater|download_and_install");
    },
    close: async () => {},
  };
}

export interface DragDropEvent {
  type: "enter" | "over" | "drop" | "leave";
  paths?: string[];
  /** On a drop: why each dropped file that the shell kept back cannot be imported. */
  refused?: string[];
  position: { x: number; y: number };
}

/** Files dragged onto the window. */
export function onDragDrop(handler: (event: DragDropEvent) => void): Promise<Unlisten> {
  return port().listen("shell://drag-drop", (payload) => handler(payload as DragDropEvent));
}

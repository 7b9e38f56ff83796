// The port through which the page reaches the desktop host: commands (the program's own and the
// shell's "plugin:group|command" ones), events and asset URLs. The real binding is the object the
// host injects as `window.__ZAVO_IPC__` before any page script runs; tests install a mock with
// `setPort`. Everything else of the page goes through the bridge, never through the port itself.

export type Unlisten = () => void;

export interface ZavoIpc {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  convertFileSrc(path: string): string;
}

declare global {
  interface Window {
    __ZAVO_IPC__?: ZavoIpc;
  }
}

const HOST_MISSING = "The Zavo desktop host is not available.";

// Stands in when the page runs outside the program (opened in a plain browser): every call fails
// the way a refused feature does, so the page hides what it cannot use.
const absentHost: ZavoIpc = {
  invoke: (cmd) => Promise.reject(`${HOST_MISSING} Command ${cmd} not found`),
  listen: () => Promise.reject(HOST_MISSING),
  convertFileSrc: (path) => path,
};

let installed: ZavoIpc | null = null;

/** The host's injected object, or a stand-in that refuses everything when there is none. */
export function hostPort(): ZavoIpc {
  return (typeof window !== "undefined" && window.__ZAVO_IPC__) || absentHost;
}

/** Whether the page runs inside the program (or against an installed port). */
export function hasHost(): boolean {
  return installed !== null || (typeof window !== "undefined" && !!window.__ZAVO_IPC__);
}

/** The port in use: the one installed by `setPort`, else the host's. */
export function port(): ZavoIpc {
  return installed ?? hostPort();
}

/** Installs a port (a mock in tests); null goes back to the host's. */
export function setPort(next: ZavoIpc | null): void {
  installed = next;
}

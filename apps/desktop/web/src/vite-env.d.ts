/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** The default clip-server address of this build; empty or absent for none. */
  readonly VITE_ZAVO_SERVER_URL?: string;
}

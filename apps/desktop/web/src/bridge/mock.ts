// A scripted stand-in for the host's port: command replies are set per command (a value, a
// function of the arguments, or a rejection), every call is recorded, and events are emitted by
// the test. Unscripted program commands reject like the host does for an unknown name; the
// shell's own commands answer as the host does for a shown window that is not maximised and an
// updater that offers nothing.
import type { Unlisten, ZavoIpc } from "./port";

export type Reply = unknown | ((args: Record<string, unknown>) => unknown);

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

const SHELL_DEFAULTS: Record<string, unknown> = {
  "plugin:app|version": "0.3.7",
  "plugin:window|close": null,
  "plugin:window|minimize": null,
  "plugin:window|start_dragging": null,
  "plugin:window|toggle_maximize": null,
  "plugin:window|internal_toggle_maximize": null,
  "plugin:window|is_maximized": false,
  "plugin:window|is_visible": true,
  "plugin:window|is_minimized": false,
  "plugin:updater|check": null,
  "plugin:dialog|open": null,
  "plugin:dialog|save": null,
};

export class MockIpc implements ZavoIpc {
  readonly calls: Call[] = [];
  private replies = new Map<string, { reply: Reply; reject: boolean }>();
  private handlers = new Map<string, Set<(payload: unknown) => void>>();
  private heldListens: (() => void)[] = [];
  private inFlight = new Set<Promise<unknown>>();
  /** While true, `listen` registrations resolve only at `releaseListens`. */
  holdListens = false;

  /** Scripts the reply of a command: a value, or a function of the arguments (may throw). */
  reply(cmd: string, reply: (args: Record<string, unknown>) => unknown): this;
  reply(cmd: string, reply: unknown): this;
  reply(cmd: string, reply: Reply): this {
    this.replies.set(cmd, { reply, reject: false });
    return this;
  }

  /** Scripts a rejection of a command with exactly this value. */
  reject(cmd: string, value: unknown): this {
    this.replies.set(cmd, { reply: value, reject: true });
    return this;
  }

  /** The recorded calls of one command. */
  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    const answer = this.answer(cmd, args);
    this.inFlight.add(answer);
    const done = () => this.inFlight.delete(answer);
    answer.then(done, done);
    return answer;
  }

  /** Settles once every command called so far has its answer (one that never answers keeps it waiting). */
  async idle(): Promise<void> {
    while (this.inFlight.size > 0) await Promise.allSettled([...this.inFlight]);
  }

  private async answer(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    const scripted = this.replies.get(cmd);
    if (scripted) {
      if (scripted.reject) throw scripted.reply;
      const { reply } = scripted;
      return typeof reply === "function" ? await (reply as (a: Record<string, unknown>) => unknown)(args) : reply;
    }
    if (cmd in SHELL_DEFAULTS) return SHELL_DEFAULTS[cmd];
    if (cmd.startsWith("plugin:")) throw `${cmd} not allowed. Command not found`;
    throw `Command ${cmd} not found`;
  }

  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten> {
    const set = this.handlers.get(event) ?? new Set();
    this.handlers.set(event, set);
    const wrapped = (payload: unknown) => handler(payload);
    const unlisten: Unlisten = () => {
      set.delete(wrapped);
    };
    if (!this.holdListens) {
      set.add(wrapped);
      return Promise.resolve(unlisten);
    }
    return new Promise((resolve) => {
      this.heldListens.push(() => {
        set.add(wrapped);
        resolve(unlisten);
      });
    });
  }

  /** Resolves every registration held back by `holdListens`. */
  releaseListens(): void {
    const held = this.heldListens;
    this.heldListens = [];
    for (const release of held) release();
  }

  /** Sends an event to every registered handler. */
  emit(event: string, payload: unknown): void {
    for (const handler of [...(this.handlers.get(event) ?? [])]) handler(payload);
  }

  /** How many handlers are registered for an event. */
  listenerCount(event: string): number {
    return this.handlers.get(event)?.size ?? 0;
  }

  convertFileSrc(path: string): string {
    return "http://127.0.0.1:1/token/" + path.split("/").map(encodeURIComponent).join("/").replace(/^\//, "");
  }
}

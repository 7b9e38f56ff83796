// The clip-server section of Settings: the server target, the connection and the account, the
// three ways to sign in, the key, ID, devices and Discord link, the server address, and the two
// quick-upload preferences. The target is stored in the settings at once (never the view's
// draft); keys go only through the native credential commands and never come back to the page.
import { useEffect, useRef, useState, type FormEvent, type ReactNode } from "react";
import { useApp } from "../../app/AppProvider";
import { usePref } from "../../app/usePref";
import { api, normalizeError } from "../../bridge/bridge";
import type { DeviceInfo, DeviceList, ServerStatus, ServerTarget } from "../../bridge/types";
import { formatWhen } from "../../lib/format";
import { PREF } from "../../lib/prefs";
import { refreshServerAccount, serverStatusText, serverStatusTone, useServerAccount, type AccountCache } from "../../server/account";
import { defaultServerUrl, normalizeAddress, serverTargetAt, serverTargetOf } from "../../server/targets";
import { CopyButton, Field, Segmented, Spinner, ToggleSwitch } from "../../ui/controls";
import { Dialog } from "../../ui/Dialog";
import { Icon } from "../../ui/Icon";
import { useServerAccountActions, type Open, type ServerAccountActions } from "./useServerAccountActions";
import "../upload/upload.css";
import "./server.css";

const EMAIL = /^\S+@\S+\.\S+$/;
const ZAVO_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const ZAVO_ID_START = /^[0-9a-f]{8}-[0-9a-f]{4}-/i;
const ZAVO_KEY = /^(zavo|clip)_[A-Za-z0-9_-]{30,}$/;

export function isEmail(text: string): boolean {
  return EMAIL.test(text.trim());
}

export function isZavoId(text: string): boolean {
  return ZAVO_ID.test(text.trim());
}

/** Why a pasted text is not a Zavo key, or null when it is one. */
export function keyProblem(text: string): string | null {
  const key = text.trim();
  if (ZAVO_KEY.test(key)) return null;
  if (ZAVO_ID_START.test(key)) return "That is a Zavo ID, not a Zavo key. Use Sign in with Zavo ID instead.";
  return "That is not a Zavo key. Zavo keys begin with zavo_.";
}

const shortKey = (key: string) => key.slice(0, 8);

export interface DeviceRow {
  key: string;
  id: string | null;
  name: string;
  details: string;
  mine: boolean;
}

/** The rows of the devices list: this device first when the answer does not list it. */
export function deviceRows(list: DeviceList, now: Date = new Date()): DeviceRow[] {
  const devices = list.devices ?? [];
  const isMine = (d: DeviceInfo) => d.current || d.publicKey === list.thisDevice;
  const rows: DeviceRow[] = [];
  if (!devices.some(isMine)) rows.push({ key: "this", id: null, name: "This device", details: shortKey(list.thisDevice), mine: true });
  for (const device of devices) {
    const mine = isMine(device);
    let details = mine ? `${shortKey(device.publicKey)} · ` : "";
    if (device.lastSeenAt) details += `Last used ${formatWhen(device.lastSeenAt, now)}`;
    else if (device.createdAt) details += `Added ${formatWhen(device.createdAt, now)}`;
    if (device.lastIp) details += ` · ${device.lastIp.replace(/^::ffff:/, "")}`;
    rows.push({ key: device.id, id: device.id, name: mine ? "This device" : `Device ${shortKey(device.publicKey)}`, details, mine });
  }
  return rows;
}

/** The account line under "Account". */
export function accountLine(hasKey: boolean | null, status: ServerStatus | null): string {
  if (hasKey === null) return "…";
  if (!hasKey) return "Not signed in";
  if (status?.keyRejected) return "Zavo key not accepted";
  if (status?.username) return status.username;
  return status?.online ? "Signed in" : "Zavo key stored";
}

type Visibility = "any" | "member_servers" | "private";

const VISIBILITY_HINTS: Record<Visibility, string> = {
  any: "Anyone can show your clips with the Zavo bot, in any Discord server.",
  member_servers: "Your clips show only in Discord servers you're in (where you've used the Zavo bot).",
  private: "Only you can show your clips with the Zavo bot; they never appear to others or in server lists.",
};

export function ServerSection() {
  const { settings, saveSettings, attempt, toast } = useApp();
  const [asking, setAsking] = useState(false);
  const target = serverTargetOf(settings);
  if (target) return <ServerAccountPanel target={target} />;
  const add = async (address: string) => {
    if (!settings) return;
    const added = serverTargetAt(address);
    const stored = await attempt(() => saveSettings({ ...settings, targets: [...settings.targets, added] }));
    if (!stored) return;
    void refreshServerAccount(added.id);
    toast("success", "Zavo server added");
  };
  // With a default address the server is added at once; without one the user names it.
  const start = () => {
    const fallback = defaultServerUrl();
    if (fallback) void add(fallback);
    else setAsking(true);
  };
  return (
    <section className="panel settings-section" id="zavo" aria-labelledby="s-zavo">
      <div className="section-head">
        <h2 id="s-zavo">Zavo</h2>
      </div>
      <div className="zavo-empty">
        <span className="muted">No Zavo server set up.</span>
        <button type="button" className="btn btn-secondary" disabled={!settings} onClick={start}>
          <Icon name="plus" size={14} /> Add Zavo server
        </button>
      </div>
      {asking ? (
        <AddressDialog
          stored=""
          onClose={() => setAsking(false)}
          onSave={async (address) => {
            await add(address);
            setAsking(false);
          }}
        />
      ) : null}
    </section>
  );
}

function ServerAccountPanel({ target }: { target: ServerTarget }) {
  const account = useServerAccount(target.id);
  const status = account.status;
  const actions = useServerAccountActions(target, account.checkedAt);
  const { hasKey, setOpen } = actions;
  const keyed = hasKey === true;
  const accepted = keyed && !status?.keyRejected;
  const discord = status?.discord ?? null;

  return (
    <section className="panel settings-section" id="zavo" aria-labelledby="s-zavo">
      <ServerHead target={target} account={account} onOpen={setOpen} />
      <AccountField hasKey={hasKey} status={status} onOpen={setOpen} />
      {keyed && status?.deviceProblem ? (
        <div className="inline-error" role="alert">
          <Icon name="warning" size={14} /> {status.deviceProblem}
        </div>
      ) : null}

      {keyed ? (
        <Field label="Zavo key">
          <code className="zavo-id" aria-label="Zavo key, hidden">
            {"•".repeat(24)}
          </code>
          <button type="button" className="btn btn-secondary btn-small" onClick={() => void actions.copyKey()}>
            <Icon name="copy" size={14} /> Copy
          </button>
        </Field>
      ) : null}

      {accepted && status?.online && status.username ? <DevicesField targetId={target.id} checkedAt={account.checkedAt} /> : null}

      {keyed && status?.zavoId ? <ZavoIdFields zavoId={status.zavoId} discord={discord} newIdBusy={actions.newIdBusy} onOpen={setOpen} /> : null}

      {keyed && discord && status?.discordVisibility ? (
        <DiscordVisibilityField targetId={target.id} stored={status.discordVisibility} />
      ) : null}

      <QuickUploadFields />
      <AccountDialogs target={target} actions={actions} />
    </section>
  );
}

/** The section's title with the connection state, Check again, Change server and Remove server. */
function ServerHead({ target, account, onOpen }: { target: ServerTarget; account: AccountCache; onOpen: (open: Open) => void }) {
  const tone = serverStatusTone(account);
  return (
    <div className="section-head">
      <h2 id="s-zavo">Zavo</h2>
      <div className="section-actions">
        <span className={`zavo-state is-${tone}`}>
          <span className="zavo-dot" />
          {serverStatusText(account)}
        </span>
        <button
          type="button"
          className="btn btn-ghost btn-small"
          title="Check the connection again"
          disabled={account.checking}
          onClick={() => void refreshServerAccount(target.id)}
        >
          {account.checking ? <Spinner label="Checking" /> : <Icon name="refresh" size={14} />} Check again
        </button>
        <button type="button" className="btn btn-ghost btn-small" title="Change the Zavo server address" onClick={() => onOpen("address")}>
          <Icon name="server" size={14} /> Change server
        </button>
        <button type="button" className="btn btn-ghost btn-small is-danger-text" title="Remove the Zavo server" onClick={() => onOpen("remove")}>
          <Icon name="trash" size={14} /> Remove server
        </button>
      </div>
    </div>
  );
}

/** Who is signed in with how many clips, and the ways to sign in or out. */
function AccountField({ hasKey, status, onOpen }: { hasKey: boolean | null; status: ServerStatus | null; onOpen: (open: Open) => void }) {
  const keyed = hasKey === true;
  const accepted = keyed && !status?.keyRejected;
  return (
    <Field label="Account">
      <div className="zavo-account">
        <span className={accepted ? "zavo-account-name" : "zavo-account-name muted"}>
          {accepted ? <Icon name="key" size={14} /> : null}
          {accountLine(hasKey, status)}
          {keyed && typeof status?.clipCount === "number" ? (
            <span className="muted"> · {status.clipCount === 1 ? "1 clip" : `${status.clipCount} clips`}</span>
          ) : null}
        </span>
        <div className="zavo-account-actions">
          {hasKey === false || (keyed && status?.keyRejected) ? (
            <>
              <button type="button" className="btn btn-primary btn-small" onClick={() => onOpen("create")}>
                Create account
              </button>
              <button type="button" className="btn btn-secondary btn-small" onClick={() => onOpen("id")}>
                Use Zavo ID
              </button>
              <button type="button" className="btn btn-ghost btn-small" onClick={() => onOpen("key")}>
                Use Zavo key
              </button>
            </>
          ) : null}
          {keyed ? (
            <button type="button" className="btn btn-ghost btn-small" onClick={() => onOpen("signOut")}>
              Sign out
            </button>
          ) : null}
        </div>
      </div>
    </Field>
  );
}

interface ZavoIdFieldsProps {
  zavoId: string;
  discord: ServerStatus["discord"] | null;
  newIdBusy: boolean;
  onOpen: (open: Open) => void;
}

/** The Zavo ID with Copy and New ID, and the Discord account it linked, with Unlink. */
function ZavoIdFields({ zavoId, discord, newIdBusy, onOpen }: ZavoIdFieldsProps) {
  return (
    <>
      <Field label="Zavo ID" hint="Send it to the Zavo bot in a private message on Discord to link your account. It also adds your other computers.">
        <code className="zavo-id">{zavoId}</code>
        <CopyButton text={zavoId} />
        <button type="button" className="btn btn-secondary btn-small" disabled={newIdBusy} onClick={() => onOpen("newId")}>
          {newIdBusy ? <Spinner label="Making a new ID" /> : <Icon name="refresh" size={14} />} New ID
        </button>
      </Field>
      <Field label="Discord">
        {discord ? (
          <div className="zavo-discord">
            {discord.avatarUrl ? (
              <img className="zavo-discord-pfp" src={discord.avatarUrl} alt="" referrerPolicy="no-referrer" />
            ) : (
              <span className="zavo-discord-pfp" />
            )}
            <div className="zavo-discord-text">
              <div>{discord.displayName || discord.username || "Discord account"}</div>
              <div className="muted">
                {discord.username ? `@${discord.username} · ` : ""}
                {discord.id}
              </div>
            </div>
            <button type="button" className="btn btn-ghost btn-small" onClick={() => onOpen("unlink")}>
              Unlink
            </button>
          </div>
        ) : (
          <span className="muted">Not linked</span>
        )}
      </Field>
    </>
  );
}

/** The two quick-upload preferences: upload new clips at once, and the visibility of such uploads. */
function QuickUploadFields() {
  const [autoUpload, setAutoUpload] = usePref(PREF.zavoAutoUpload, "0");
  const [visibility, setVisibility] = usePref(PREF.zavoVisibility, "unlisted");
  return (
    <>
      <Field label="Upload new clips to Zavo automatically">
        <ToggleSwitch label="Upload new clips to Zavo automatically" on={autoUpload === "1"} onChange={(on) => setAutoUpload(on ? "1" : "0")} />
      </Field>
      <Field label="Visibility of quick uploads">
        <Segmented
          label="Visibility of quick uploads"
          value={visibility === "public" ? "public" : "unlisted"}
          onChange={setVisibility}
          options={[
            { value: "unlisted", label: "Unlisted" },
            { value: "public", label: "Public" },
          ]}
        />
      </Field>
    </>
  );
}

/** The open one of the panel's dialogs: the address, the confirmations, and the three sign-ins. */
function AccountDialogs({ target, actions }: { target: ServerTarget; actions: ServerAccountActions }) {
  const { open, close, signedIn } = actions;
  switch (open) {
    case "address":
      return (
        <AddressDialog
          stored={target.baseUrl}
          onClose={close}
          onSave={async (address) => {
            if (address !== target.baseUrl && (await actions.saveTarget({ ...target, baseUrl: address }))) void refreshServerAccount(target.id);
            close();
          }}
        />
      );
    case "remove":
      return (
        <ConfirmDialog key={open} title="Remove the Zavo server?" confirm="Remove" danger onClose={close} onConfirm={() => void actions.removeServer()}>
          <strong>{target.baseUrl}</strong> and its key are removed from this computer. Clips already uploaded stay online.
        </ConfirmDialog>
      );
    case "signOut":
      return (
        <ConfirmDialog key={open} title="Sign out of Zavo?" confirm="Sign out" danger onClose={close} onConfirm={() => void actions.signOut()}>
          The Zavo key is removed from this computer. Clips already uploaded stay online.
        </ConfirmDialog>
      );
    case "newId":
      return (
        <ConfirmDialog key={open} title="Make a new Zavo ID?" confirm="Make a new ID" onClose={close} onConfirm={() => void actions.newId()}>
          The current ID stops working, for linking Discord and adding computers. A linked Discord account and added computers stay.
        </ConfirmDialog>
      );
    case "unlink":
      return (
        <ConfirmDialog key={open} title="Unlink Discord?" confirm="Unlink" danger onClose={close} onConfirm={() => void actions.unlink()}>
          The Zavo bot will no longer know your Discord account. Your clips stay online.
        </ConfirmDialog>
      );
    case "create":
      return <CreateAccountDialog target={target} onClose={close} onDone={(name) => signedIn(name, "Signed in")} />;
    case "id":
      return <IdSignInDialog target={target} onClose={close} onDone={(name) => signedIn(name, "Signed in")} />;
    case "key":
      return <KeySignInDialog target={target} onClose={close} onDone={(name) => signedIn(name, "Zavo key saved")} />;
    default:
      return null;
  }
}

export function ConfirmDialog({
  title,
  confirm,
  danger = false,
  onClose,
  onConfirm,
  children,
}: {
  title: string;
  confirm: string;
  danger?: boolean;
  onClose: () => void;
  onConfirm: () => void;
  children: ReactNode;
}) {
  return (
    <Dialog
      title={title}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="btn btn-ghost" onClick={onClose}>
            Cancel
          </button>
          <button type="button" className={danger ? "btn btn-danger" : "btn btn-primary"} data-autofocus onClick={onConfirm}>
            {confirm}
          </button>
        </>
      }
    >
      <p>{children}</p>
    </Dialog>
  );
}

function AddressDialog({ stored, onClose, onSave }: { stored: string; onClose: () => void; onSave: (address: string) => Promise<void> }) {
  const [draft, setDraft] = useState(stored);
  const fallback = defaultServerUrl();
  const address = normalizeAddress(draft);
  const canSave = address !== "" && address !== stored;
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (address === "") return;
    void onSave(address);
  };
  return (
    <Dialog
      title="Zavo server"
      onClose={onClose}
      footer={
        <>
          {fallback && address !== fallback ? (
            <button type="button" className="btn btn-ghost" onClick={() => setDraft(fallback)}>
              Use default
            </button>
          ) : null}
          <button type="button" className="btn btn-ghost" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" form="zavo-address-form" className="btn btn-primary" disabled={!canSave}>
            Save
          </button>
        </>
      }
    >
      <form id="zavo-address-form" className="form-stack" onSubmit={submit}>
        <label className="form-field">
          <span>Address</span>
          <input type="text" data-autofocus spellCheck={false} placeholder={fallback || undefined} value={draft} onChange={(e) => setDraft(e.target.value)} />
        </label>
      </form>
    </Dialog>
  );
}

/** The common frame of the three sign-in dialogs: busy lock, error line and the submit button. */
function SignInFrame({
  title,
  formId,
  submitLabel,
  busy,
  canSubmit,
  error,
  onClose,
  onSubmit,
  children,
}: {
  title: string;
  formId: string;
  submitLabel: string;
  busy: boolean;
  canSubmit: boolean;
  error: string | null;
  onClose: () => void;
  onSubmit: () => void;
  children: ReactNode;
}) {
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (!busy && canSubmit) onSubmit();
  };
  return (
    <Dialog
      title={title}
      onClose={onClose}
      locked={busy}
      footer={
        <>
          <button type="button" className="btn btn-ghost" disabled={busy} onClick={onClose}>
            Cancel
          </button>
          <button type="submit" form={formId} className="btn btn-primary" disabled={busy || !canSubmit}>
            {busy ? <Spinner label="Working" /> : null} {submitLabel}
          </button>
        </>
      }
    >
      <form id={formId} className="form-stack" onSubmit={submit}>
        {children}
        {error ? (
          <div className="inline-error" role="alert">
            <Icon name="warning" size={14} /> {error}
          </div>
        ) : null}
      </form>
    </Dialog>
  );
}

interface SignInProps {
  target: ServerTarget;
  onClose: () => void;
  onDone: (name: string | null | undefined) => void;
}

/** Runs one sign-in step with the busy flag and the error line. */
function useSignIn() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );
  const run = async (step: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await step();
    } catch (failure) {
      if (alive.current) setError(normalizeError(failure).message);
    } finally {
      if (alive.current) setBusy(false);
    }
  };
  return { busy, error, setError, run };
}

function CreateAccountDialog({ target, onClose, onDone }: SignInProps) {
  const [username, setUsername] = useState("");
  const [email, setEmail] = useState("");
  const { busy, error, run } = useSignIn();
  const valid = username.trim() !== "" && isEmail(email);
  const host = target.baseUrl.replace(/^https?:\/\//i, "");
  const submit = () =>
    run(async () => {
      const name = username.trim();
      const key = await api.hushreelsRegister(target.baseUrl, name, email.trim());
      await api.targetSetSecret(target.id, key);
      void refreshServerAccount(target.id);
      onDone(name);
    });
  return (
    <SignInFrame title="Create a Zavo account" formId="zavo-create-form" submitLabel="Create account" busy={busy} canSubmit={valid} error={error} onClose={onClose} onSubmit={() => void submit()}>
      <label className="form-field">
        <span>Username</span>
        <input type="text" data-autofocus spellCheck={false} autoComplete="username" disabled={busy} value={username} onChange={(e) => setUsername(e.target.value)} />
      </label>
      <label className="form-field">
        <span>Email</span>
        <input type="email" autoComplete="email" disabled={busy} value={email} onChange={(e) => setEmail(e.target.value)} />
      </label>
      <p className="muted zavo-note">
        On <span className="zavo-host">{host}</span>. Its Zavo key is kept in the system keychain.
      </p>
    </SignInFrame>
  );
}

function IdSignInDialog({ target, onClose, onDone }: SignInProps) {
  const [text, setText] = useState("");
  const { busy, error, run } = useSignIn();
  const submit = () =>
    run(async () => {
      const key = await api.zavoDeviceSignIn(target.baseUrl, text.trim());
      await api.targetSetSecret(target.id, key);
      const status = await refreshServerAccount(target.id);
      onDone(status?.username);
    });
  return (
    <SignInFrame title="Sign in with Zavo ID" formId="zavo-id-form" submitLabel="Sign in" busy={busy} canSubmit={isZavoId(text)} error={error} onClose={onClose} onSubmit={() => void submit()}>
      <label className="form-field">
        <span>Zavo ID</span>
        <input
          type="text"
          data-autofocus
          placeholder="xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"
          autoComplete="off"
          spellCheck={false}
          disabled={busy}
          value={text}
          onChange={(e) => setText(e.target.value)}
        />
      </label>
      <p className="muted zavo-note">From Settings → Zavo on a computer already signed in.</p>
    </SignInFrame>
  );
}

function KeySignInDialog({ target, onClose, onDone }: SignInProps) {
  const [text, setText] = useState("");
  const { busy, error, setError, run } = useSignIn();
  const submit = () => {
    const problem = keyProblem(text);
    if (problem) {
      setError(problem);
      return;
    }
    void run(async () => {
      await api.targetSetSecret(target.id, text.trim());
      const status = await refreshServerAccount(target.id);
      if (status?.online && status.keyRejected) throw { code: "rejected", message: "The server did not accept this Zavo key." };
      onDone(status?.username);
    });
  };
  return (
    <SignInFrame title="Use a Zavo key" formId="zavo-key-form" submitLabel="Sign in" busy={busy} canSubmit={text.trim() !== ""} error={error} onClose={onClose} onSubmit={submit}>
      <label className="form-field">
        <span>Zavo key</span>
        <input type="password" data-autofocus autoComplete="off" spellCheck={false} disabled={busy} value={text} onChange={(e) => setText(e.target.value)} />
      </label>
    </SignInFrame>
  );
}

function DevicesField({ targetId, checkedAt }: { targetId: string; checkedAt: number }) {
  const { attempt, toast } = useApp();
  const [list, setList] = useState<DeviceList | null>(null);
  const [removing, setRemoving] = useState<string | null>(null);
  const [asking, setAsking] = useState<DeviceRow | null>(null);
  const [reloads, setReloads] = useState(0);

  useEffect(() => {
    let current = true;
    api.zavoDevices(targetId).then(
      (answer) => current && setList(answer && Array.isArray(answer.devices) ? answer : null),
      () => current && setList(null),
    );
    return () => {
      current = false;
    };
  }, [targetId, checkedAt, reloads]);

  if (!list) return null;

  const remove = async (row: DeviceRow) => {
    setAsking(null);
    if (!row.id) return;
    const id = row.id;
    setRemoving(id);
    const done = await attempt(async () => {
      await api.zavoRemoveDevice(targetId, id);
      return true;
    });
    setRemoving(null);
    if (!done) return;
    setReloads((n) => n + 1);
    toast("success", "Device removed");
  };

  const rows = deviceRows(list);
  return (
    <Field label="Devices">
      <ul className="zavo-devices">
        {rows.map((row) => (
          <li key={row.key} className="zavo-device">
            <Icon name="monitor" size={14} />
            <span className="zavo-device-name">{row.name}</span>
            <span className="muted zavo-device-details">{row.details}</span>
            {row.mine ? null : (
              <button
                type="button"
                className="btn btn-ghost btn-small is-danger-text"
                title="Remove device"
                aria-label={`Remove device ${row.name.replace(/^Device /, "")}`}
                disabled={removing !== null}
                onClick={() => setAsking(row)}
              >
                {removing === row.id ? <Spinner label="Removing" /> : <Icon name="trash" size={14} />}
              </button>
            )}
          </li>
        ))}
      </ul>
      {asking ? (
        <ConfirmDialog title="Remove this device?" confirm="Remove" danger onClose={() => setAsking(null)} onConfirm={() => void remove(asking)}>
          <strong>{asking.name}</strong> can no longer upload or change clips on this account. It cannot be added back.
        </ConfirmDialog>
      ) : null}
    </Field>
  );
}

function DiscordVisibilityField({ targetId, stored }: { targetId: string; stored: Visibility }) {
  const { attempt, toast } = useApp();
  const [shown, setShown] = useState<Visibility>(stored);
  const [saving, setSaving] = useState(false);
  useEffect(() => setShown(stored), [stored]);

  const choose = async (next: Visibility) => {
    if (saving || next === shown) return;
    const before = shown;
    setShown(next);
    setSaving(true);
    const answer = await attempt(() => api.zavoSetDiscordVisibility(targetId, next));
    setSaving(false);
    if (answer !== undefined) {
      setShown((answer as Visibility) in VISIBILITY_HINTS ? (answer as Visibility) : next);
      toast("success", "Discord setting saved");
    } else {
      setShown(before);
    }
    void refreshServerAccount(targetId);
  };

  return (
    <Field label="Show my clips on Discord" hint={VISIBILITY_HINTS[shown]}>
      <Segmented
        label="Show my clips on Discord"
        value={shown}
        disabled={saving}
        onChange={(v) => void choose(v)}
        options={[
          { value: "any", label: "Any server" },
          { value: "member_servers", label: "Servers I'm in" },
          { value: "private", label: "Only me" },
        ]}
      />
    </Field>
  );
}

import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { AppProvider } from "../../app/AppProvider";
import type { MockIpc } from "../../bridge/mock";
import type { DeviceList, ServerStatus, Settings } from "../../bridge/types";
import { resetServerAccount } from "../../server/account";
import { normalizeAddress } from "../../server/targets";
import { mockHost, sampleSettings } from "../../test/fixtures";
import { Toasts } from "../../ui/controls";
import { accountLine, deviceRows, isEmail, isZavoId, keyProblem, ServerSection } from "./ServerSection";

const target = { kind: "hushReels" as const, id: "zavo", label: "Zavo", baseUrl: "https://clips.test" };
const ID = "3f2a9c1e-7b4d-4e21-9a0f-5c6d7e8f9a0b";
const KEY = "zavo_" + "A1b2C3d4_-".repeat(3);
const signedIn: ServerStatus = {
  online: true, hasKey: true, keyRejected: false, username: "ana", clipCount: 4, zavoId: ID,
  discord: { id: "81234", username: "ana_d", displayName: "Ana", avatarUrl: null }, discordVisibility: "any",
};
const signedOut: ServerStatus = { online: true, hasKey: false, keyRejected: false, username: null, clipCount: null };

beforeEach(() => resetServerAccount());

describe("the sign-in checks", () => {
  it.each([
    ["ana@example.com", true],
    ["  ana@example.com  ", true],
    ["a@b.c", true],
    ["ana@example", false],
    ["ana example@x.com", false],
    ["@example.com", false],
    ["ana@.com", false],
    ["ana@b.c d", false],
    ["", false],
  ])("email %j valid: %s", (text, valid) => expect(isEmail(text)).toBe(valid));

  it.each([
    [ID, true],
    [ID.toUpperCase(), true],
    [`  ${ID} `, true],
    [ID.slice(0, -1), false],
    [ID.replace(/-/g, ""), false],
    [ID.replace("3", "g"), false],
  ])("ID %j valid: %s", (text, valid) => expect(isZavoId(text)).toBe(valid));

  it.each([
    [KEY, null],
    [`  ${KEY}  `, null],
    ["clip_" + "x".repeat(30), null],
    ["zavo_" + "x".repeat(29), "That is not a Zavo key. Zavo keys begin with zavo_."],
    ["Zavo_" + "x".repeat(30), "That is not a Zavo key. Zavo keys begin with zavo_."],
    ["zavo_" + "x".repeat(29) + "!", "That is not a Zavo key. Zavo keys begin with zavo_."],
    [ID, "That is a Zavo ID, not a Zavo key. Use Sign in with Zavo ID instead."],
    [ID.toUpperCase(), "That is a Zavo ID, not a Zavo key. Use Sign in with Zavo ID instead."],
    ["3f2a9c1e-7b4d-", "That is a Zavo ID, not a Zavo key. Use Sign in with Zavo ID instead."],
  ])("key %j: %s", (text, problem) => expect(keyProblem(text)).toBe(problem));

  it.each([
    ["  https://clips.example.org///  ", "https://clips.example.org"],
    ["https://clips.test/", "https://clips.test"],
    ["https://clips.test/api/", "https://clips.test/api"],
    ["  ", ""],
  ])("address %j is stored as %j", (text, stored) => expect(normalizeAddress(text)).toBe(stored));

  it.each<[boolean | null, ServerStatus | null, string]>([
    [null, signedIn, "…"],
    [false, signedIn, "Not signed in"],
    [true, { ...signedIn, keyRejected: true }, "Zavo key not accepted"],
    [true, signedIn, "ana"],
    [true, { ...signedIn, username: null }, "Signed in"],
    [true, { ...signedIn, username: null, online: false }, "Zavo key stored"],
  ])("account line with key %s", (hasKey, status, text) => expect(accountLine(hasKey, status)).toBe(text));
});

describe("device rows", () => {
  const now = new Date("2026-03-05T18:00:00Z");
  const device = (over: Partial<DeviceList["devices"] extends (infer D)[] | null ? D : never>) => ({
    id: "d", publicKey: "PUBKEYOTHER0000", createdAt: null, lastSeenAt: null, lastIp: null, current: false, ...over,
  });
  it.each<[string, DeviceList, { name: string; details: string; mine: boolean }[]]>([
    [
      "no entry is this device: an extra first row",
      { thisDevice: "THISKEY1abcdef", devices: [device({ id: "a", publicKey: "OTHERKEYxyz", lastIp: "::ffff:203.0.113.9", lastSeenAt: "2026-03-05T14:05:00Z" })] },
      [
        { name: "This device", details: "THISKEY1", mine: true },
        { name: "Device OTHERKEY", details: expect.stringMatching(/^Last used Today .* · 203\.0\.113\.9$/) as unknown as string, mine: false },
      ],
    ],
    [
      "this device by its key, added but never used, IPv6 kept",
      { thisDevice: "THISKEY1abcdef", devices: [device({ id: "b", publicKey: "THISKEY1abcdef", createdAt: "2026-03-05T12:00:00Z", lastIp: "2001:db8::1" })] },
      [{ name: "This device", details: expect.stringMatching(/^THISKEY1 · Added Today .* · 2001:db8::1$/) as unknown as string, mine: true }],
    ],
    [
      "this device by the current flag, nothing known",
      { thisDevice: "X", devices: [device({ id: "c", publicKey: "CURRENT0zz", current: true })] },
      [{ name: "This device", details: "CURRENT0 · ", mine: true }],
    ],
  ])("%s", (_name, list, rows) => {
    expect(deviceRows(list, now).map(({ name, details, mine }) => ({ name, details, mine }))).toEqual(rows);
  });
});

interface Setup {
  settings?: Settings;
  status?: ServerStatus;
  hasKey?: boolean;
  more?: (host: MockIpc) => void;
}

async function setup({ settings = sampleSettings({ targets: [target] }), status = signedIn, hasKey = true, more }: Setup = {}) {
  const host = mockHost({ settings });
  let keyStored = hasKey;
  host
    .reply("zavo_status", status)
    .reply("zavo_clip_views", {})
    .reply("target_has_secret", () => keyStored)
    .reply("target_set_secret", () => {
      keyStored = true;
      return null;
    })
    .reply("target_clear_secret", () => {
      keyStored = false;
      return null;
    })
    .reply("zavo_devices", { thisDevice: "THISKEY1abcdef", devices: [] });
  more?.(host);
  render(
    <AppProvider>
      <ServerSection />
      <Toasts />
    </AppProvider>,
  );
  await screen.findByRole("heading", { name: "Zavo" });
  // the section shows its server once the settings have arrived
  if (settings.targets.some((t) => t.kind === "hushReels"))
    await screen.findByRole("button", { name: "Change server" });
  return host;
}

const toasts = () => [...document.querySelectorAll(".toast-message")].map((t) => ({ kind: t.closest(".toast")!.className.replace("toast is-", ""), text: t.textContent }));
const dialog = () => screen.getByRole("dialog");
const button = (name: string | RegExp, root: HTMLElement = document.body) => within(root).getByRole("button", { name }) as HTMLButtonElement;

describe("ServerSection", () => {
  it("without a server, a build with a default address adds that one at once", async () => {
    vi.stubEnv("VITE_ZAVO_SERVER_URL", "http://127.0.0.1:8917");
    const host = await setup({ settings: sampleSettings({ targets: [] }), hasKey: false });
    expect(screen.getByText("No Zavo server set up.")).toBeTruthy();
    await waitFor(() => expect(button(/Add Zavo server/).disabled).toBe(false));
    fireEvent.click(button(/Add Zavo server/));
    await waitFor(() => expect(toasts()).toContainEqual({ kind: "success", text: "Zavo server added" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect((host.callsOf("update_settings")[0].settings as Settings).targets).toEqual([{ kind: "hushReels", id: "zavo", label: "Zavo", baseUrl: "http://127.0.0.1:8917" }]);
    await screen.findByRole("button", { name: "Remove server" });
    await waitFor(() => expect(host.callsOf("zavo_status")).toContainEqual({ targetId: "zavo" }));
  });

  it("without a server and without a default address, Add asks for the address first", async () => {
    const host = await setup({ settings: sampleSettings({ targets: [] }), hasKey: false });
    await waitFor(() => expect(button(/Add Zavo server/).disabled).toBe(false));
    fireEvent.click(button(/Add Zavo server/));
    expect(within(dialog()).getByRole("heading", { name: "Zavo server" })).toBeTruthy();
    const field = screen.getByRole("textbox", { name: "Address" }) as HTMLInputElement;
    expect(document.activeElement).toBe(field);
    expect(field.placeholder).toBe("");
    expect(within(dialog()).queryByRole("button", { name: "Use default" })).toBeNull();
    expect(button("Save", dialog()).disabled).toBe(true);
    expect(host.callsOf("update_settings")).toEqual([]);
    fireEvent.change(field, { target: { value: " http://127.0.0.1:8917/ " } });
    fireEvent.click(button("Save", dialog()));
    await waitFor(() => expect(toasts()).toContainEqual({ kind: "success", text: "Zavo server added" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect((host.callsOf("update_settings")[0].settings as Settings).targets).toEqual([{ kind: "hushReels", id: "zavo", label: "Zavo", baseUrl: "http://127.0.0.1:8917" }]);
    await screen.findByRole("button", { name: "Remove server" });
  });

  it("cancelling the address of a new server adds nothing", async () => {
    const host = await setup({ settings: sampleSettings({ targets: [] }), hasKey: false });
    await waitFor(() => expect(button(/Add Zavo server/).disabled).toBe(false));
    fireEvent.click(button(/Add Zavo server/));
    fireEvent.click(button("Cancel", dialog()));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByText("No Zavo server set up.")).toBeTruthy();
    expect(host.callsOf("update_settings")).toEqual([]);
  });

  it.each([
    ["a default address", "http://127.0.0.1:8917", true],
    ["no default address", "", false],
  ])("the address dialog with %s offers Use default: %s", async (_name, fallback, offered) => {
    vi.stubEnv("VITE_ZAVO_SERVER_URL", fallback);
    await setup();
    fireEvent.click(button("Change server"));
    const field = screen.getByRole("textbox", { name: "Address" }) as HTMLInputElement;
    expect(field.placeholder).toBe(fallback);
    const useDefault = within(dialog()).queryByRole("button", { name: "Use default" });
    expect(useDefault !== null).toBe(offered);
    if (!useDefault) return;
    fireEvent.click(useDefault);
    expect(field.value).toBe(fallback);
    expect(within(dialog()).queryByRole("button", { name: "Use default" })).toBeNull();
  });

  it("signed in: the account line, key, devices, ID and Discord", async () => {
    await setup({
      more: (h) =>
        h.reply("zavo_devices", {
          thisDevice: "THISKEY1abcdef",
          devices: [{ id: "dev-2", publicKey: "OTHERKEYxyz", createdAt: "2026-01-02T10:00:00Z", lastSeenAt: null, lastIp: "::ffff:198.51.100.7", current: false }],
        }),
    });
    await screen.findByText("Connected as ana");
    expect(document.querySelector(".zavo-account-name")!.textContent).toBe("ana · 4 clips");
    expect(screen.getByLabelText("Zavo key, hidden").textContent).toBe("•".repeat(24));
    const rows = await waitFor(() => {
      const found = [...document.querySelectorAll(".zavo-device")];
      expect(found).toHaveLength(2);
      return found;
    });
    expect(rows[0].textContent).toContain("This device");
    expect(rows[1].textContent).toContain("Device OTHERKEY");
    expect(rows[1].textContent).toContain("198.51.100.7");
    expect(rows[1].textContent).not.toContain("::ffff:");
    expect(within(rows[0] as HTMLElement).queryByRole("button")).toBeNull();
    expect(screen.getByText(ID)).toBeTruthy();
    expect(document.querySelector(".zavo-discord-text")!.textContent).toBe("Ana@ana_d · 81234");
    expect(screen.queryByRole("button", { name: "Create account" })).toBeNull();
  });

  it("removing a device asks first, with Remove focused, then reloads the list", async () => {
    let devices: DeviceList = {
      thisDevice: "THISKEY1abcdef",
      devices: [{ id: "dev-2", publicKey: "OTHERKEYxyz", createdAt: null, lastSeenAt: null, lastIp: null, current: false }],
    };
    const host = await setup({
      more: (h) =>
        h.reply("zavo_devices", () => devices).reply("zavo_remove_device", () => {
          devices = { ...devices, devices: [] };
          return null;
        }),
    });
    fireEvent.click(await screen.findByRole("button", { name: "Remove device OTHERKEY" }));
    expect(dialog().textContent).toContain("Device OTHERKEY can no longer upload or change clips on this account. It cannot be added back.");
    expect(document.activeElement).toBe(button("Remove", dialog()));
    fireEvent.click(button("Remove", dialog()));
    await waitFor(() => expect(toasts()).toContainEqual({ kind: "success", text: "Device removed" }));
    expect(host.callsOf("zavo_remove_device")).toEqual([{ targetId: "zavo", deviceId: "dev-2" }]);
    await waitFor(() => expect(document.querySelectorAll(".zavo-device")).toHaveLength(1));
  });

  it("the address is saved trimmed without trailing slashes; the stored one with a slash keeps Save disabled", async () => {
    const host = await setup();
    fireEvent.click(button("Change server"));
    const field = screen.getByRole("textbox", { name: "Address" }) as HTMLInputElement;
    expect(document.activeElement).toBe(field);
    const save = () => button("Save", dialog());
    expect(save().disabled).toBe(true);
    for (const [text, enabled] of [["https://clips.test/", false], ["   ", false], [" https://clips.example.org/// ", true]] as const) {
      fireEvent.change(field, { target: { value: text } });
      expect(save().disabled).toBe(!enabled);
    }
    fireEvent.click(save());
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect((host.callsOf("update_settings")[0].settings as Settings).targets).toEqual([{ ...target, baseUrl: "https://clips.example.org" }]);
    expect(host.callsOf("target_clear_secret")).toEqual([]);
  });

  it("removing the server when its key cannot be cleared still removes it", async () => {
    const host = await setup({ more: (h) => h.reject("target_clear_secret", { code: "keyring", message: "The keychain is locked." }) });
    fireEvent.click(button("Remove server"));
    expect(dialog().textContent).toContain("https://clips.test and its key are removed from this computer. Clips already uploaded stay online.");
    expect(document.activeElement).toBe(button("Remove", dialog()));
    fireEvent.click(button("Remove", dialog()));
    await waitFor(() => expect(toasts().map((t) => t.text)).toContain("Zavo server removed"));
    expect(toasts()).toEqual([
      { kind: "error", text: "The keychain is locked." },
      { kind: "success", text: "Zavo server removed" },
    ]);
    expect((host.callsOf("update_settings")[0].settings as Settings).targets).toEqual([]);
    await screen.findByText("No Zavo server set up.");
  });

  it.each([
    ["Sign out", "Sign out of Zavo?", "Sign out", "Signed out of Zavo"],
    ["New ID", "Make a new Zavo ID?", "Make a new ID", "New Zavo ID made"],
    ["Unlink", "Unlink Discord?", "Unlink", "Discord unlinked"],
  ])("%s asks first with its button focused", async (open, title, confirm, done) => {
    const host = await setup({ more: (h) => h.reply("zavo_new_id", "new").reply("zavo_unlink_discord", null) });
    await screen.findByText(ID);
    fireEvent.click(screen.getByRole("button", { name: new RegExp(`^\\s*${open}$`) }));
    expect(within(dialog()).getByRole("heading").textContent).toBe(title);
    expect(document.activeElement).toBe(button(confirm, dialog()));
    fireEvent.click(button(confirm, dialog()));
    await waitFor(() => expect(toasts()).toContainEqual({ kind: "success", text: done }));
    expect(host.callsOf("zavo_status").length).toBeGreaterThan(1);
  });

  it("a failed Discord visibility change puts the control back and refreshes the account", async () => {
    const host = await setup({ more: (h) => h.reject("zavo_set_discord_visibility", { code: "network", message: "Zavo is offline." }) });
    const group = await screen.findByRole("radiogroup", { name: "Show my clips on Discord" });
    const checked = () => within(group).getByRole("radio", { checked: true }).textContent;
    // no account check still on its way, whose answer would set the control again
    await act(async () => host.idle());
    const before = host.callsOf("zavo_status").length;
    fireEvent.click(within(group).getByRole("radio", { name: "Only me" }));
    expect(checked()).toBe("Only me");
    await waitFor(() => expect(toasts()).toContainEqual({ kind: "error", text: "Zavo is offline." }));
    await waitFor(() => expect(checked()).toBe("Any server"));
    await waitFor(() => expect(host.callsOf("zavo_status").length).toBe(before + 1));
    await screen.findByText("Anyone can show your clips with the Zavo bot, in any Discord server.");
  });

  it("a stored Discord visibility is shown after saving", async () => {
    const host = await setup({ more: (h) => h.reply("zavo_set_discord_visibility", "member_servers") });
    const group = await screen.findByRole("radiogroup", { name: "Show my clips on Discord" });
    await act(async () => host.idle());
    fireEvent.click(within(group).getByRole("radio", { name: "Only me" }));
    await waitFor(() => expect(toasts()).toContainEqual({ kind: "success", text: "Discord setting saved" }));
    expect(within(group).getByRole("radio", { checked: true }).textContent).toBe("Servers I'm in");
  });
});

describe("the sign-in dialogs", () => {
  it("Create account: the email rule, the host, the key stored, the name in the toast", async () => {
    const host = await setup({ status: signedOut, hasKey: false, more: (h) => h.reply("hushreels_register", KEY) });
    fireEvent.click(await screen.findByRole("button", { name: "Create account" }));
    const user = screen.getByRole("textbox", { name: "Username" });
    expect(document.activeElement).toBe(user);
    expect(dialog().querySelector(".zavo-host")!.textContent).toBe("clips.test");
    const submit = () => button(/Create account/, dialog());
    fireEvent.change(user, { target: { value: "  ana  " } });
    fireEvent.change(screen.getByRole("textbox", { name: "Email" }), { target: { value: "ana@example" } });
    expect(submit().disabled).toBe(true);
    fireEvent.change(screen.getByRole("textbox", { name: "Email" }), { target: { value: " ana@example.com " } });
    fireEvent.click(submit());
    await waitFor(() => expect(toasts()).toContainEqual({ kind: "success", text: "Signed in as ana" }));
    expect(host.callsOf("hushreels_register")).toEqual([{ baseUrl: "https://clips.test", username: "ana", email: "ana@example.com" }]);
    expect(host.callsOf("target_set_secret")).toEqual([{ targetId: "zavo", secret: KEY }]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("Create account: a failure stays in the dialog's error line", async () => {
    await setup({ status: signedOut, hasKey: false, more: (h) => h.reject("hushreels_register", { code: "api", message: "That username is taken." }) });
    fireEvent.click(await screen.findByRole("button", { name: "Create account" }));
    fireEvent.change(screen.getByRole("textbox", { name: "Username" }), { target: { value: "ana" } });
    fireEvent.change(screen.getByRole("textbox", { name: "Email" }), { target: { value: "ana@example.com" } });
    fireEvent.click(button(/Create account/, dialog()));
    expect((await within(dialog()).findByRole("alert")).textContent).toContain("That username is taken.");
    expect(toasts()).toEqual([]);
  });

  it("Sign in with Zavo ID accepts an ID in capitals", async () => {
    let status = signedOut;
    const host = await setup({
      status: signedOut,
      hasKey: false,
      more: (h) =>
        h.reply("zavo_status", () => status).reply("zavo_device_sign_in", () => {
          status = { ...signedIn, username: null };
          return KEY;
        }),
    });
    fireEvent.click(await screen.findByRole("button", { name: "Use Zavo ID" }));
    const field = screen.getByRole("textbox", { name: "Zavo ID" });
    expect(document.activeElement).toBe(field);
    fireEvent.change(field, { target: { value: ` ${ID.toUpperCase()} ` } });
    fireEvent.click(button(/Sign in/, dialog()));
    await waitFor(() => expect(toasts()).toContainEqual({ kind: "success", text: "Signed in" }));
    expect(host.callsOf("zavo_device_sign_in")).toEqual([{ baseUrl: "https://clips.test", zavoId: ID.toUpperCase() }]);
  });

  it("Use a Zavo key: an ID gets the ID hint; a key the server rejects stays stored", async () => {
    let status = signedOut;
    const host = await setup({
      status: signedOut,
      hasKey: false,
      more: (h) =>
        h.reply("zavo_status", () => status).reply("target_set_secret", () => {
          status = { ...signedOut, hasKey: true, keyRejected: true };
          return null;
        }),
    });
    fireEvent.click(await screen.findByRole("button", { name: "Use Zavo key" }));
    const field = dialog().querySelector("input[type=password]") as HTMLInputElement;
    expect(document.activeElement).toBe(field);
    fireEvent.change(field, { target: { value: ID } });
    fireEvent.click(button(/Sign in/, dialog()));
    expect(within(dialog()).getByRole("alert").textContent).toContain("That is a Zavo ID, not a Zavo key. Use Sign in with Zavo ID instead.");
    fireEvent.change(field, { target: { value: `  ${KEY}  ` } });
    fireEvent.click(button(/Sign in/, dialog()));
    await waitFor(() => expect(within(dialog()).getByRole("alert").textContent).toContain("The server did not accept this Zavo key."));
    expect(host.callsOf("target_set_secret")).toEqual([{ targetId: "zavo", secret: KEY }]);
    expect(host.callsOf("target_clear_secret")).toEqual([]);
    expect(toasts()).toEqual([]);
  });

  it("Use a Zavo key: a good key closes with Zavo key saved", async () => {
    let status = signedOut;
    await setup({
      status: signedOut,
      hasKey: false,
      more: (h) =>
        h.reply("zavo_status", () => status).reply("target_set_secret", () => {
          status = { ...signedIn, username: null, online: false };
          return null;
        }),
    });
    fireEvent.click(await screen.findByRole("button", { name: "Use Zavo key" }));
    fireEvent.change(dialog().querySelector("input[type=password]") as HTMLInputElement, { target: { value: KEY } });
    fireEvent.click(button(/Sign in/, dialog()));
    await waitFor(() => expect(toasts()).toContainEqual({ kind: "success", text: "Zavo key saved" }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

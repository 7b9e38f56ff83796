import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { AppProvider, useApp } from "../../app/AppProvider";
import type { MockIpc } from "../../bridge/mock";
import type { S3Target, Settings } from "../../bridge/types";
import { mockHost, sampleSettings } from "../../test/fixtures";
import { Toasts } from "../../ui/controls";
import { targetProblem } from "./TargetEditor";
import { newS3Target, TargetsSection } from "./TargetsSection";

const server = { kind: "hushReels" as const, id: "zavo", label: "Zavo", baseUrl: "https://clips.test" };
const bucket: S3Target = {
  kind: "s3", id: "s3-a", label: "Team R2", endpoint: "https://acc.r2.test", region: "auto", bucket: "clips",
  accessKey: "AK1", publicBaseUrl: "https://cdn.test", prefix: "clips", pathStyle: false,
};
const filled = (over: Partial<S3Target> = {}): S3Target => ({ ...bucket, ...over });

describe("the editor's checks", () => {
  it.each<[string, S3Target, string, boolean, string | null]>([
    ["a label of spaces only, even with the rest empty", filled({ label: "  ", endpoint: "", bucket: "" }), "", false, "Give the target a name."],
    ["an empty endpoint", filled({ endpoint: " " }), "s", false, "Endpoint, bucket, access key and public URL are required."],
    ["an empty bucket", filled({ bucket: "" }), "s", false, "Endpoint, bucket, access key and public URL are required."],
    ["an empty access key", filled({ accessKey: "" }), "s", true, "Endpoint, bucket, access key and public URL are required."],
    ["an empty public URL", filled({ publicBaseUrl: "" }), "s", true, "Endpoint, bucket, access key and public URL are required."],
    ["a new target's secret is required", filled(), "  ", false, "Enter the secret access key."],
    ["a stored secret may be kept", filled(), "", true, null],
    ["a typed secret", filled(), "secret", false, null],
    ["region and prefix may be empty", filled({ region: "", prefix: "" }), "secret", false, null],
  ])("%s", (_name, target, secret, stored, problem) => expect(targetProblem(target, secret, stored)).toBe(problem));

  it("a new target: its starting fields, and two ids that differ", () => {
    const a = newS3Target();
    const b = newS3Target();
    expect(a).toMatchObject({ kind: "s3", label: "S3 bucket", region: "auto", prefix: "clips", pathStyle: false, endpoint: "", bucket: "", accessKey: "", publicBaseUrl: "" });
    expect(a.id).toMatch(/^s3-[0-9a-z]+$/);
    expect(b.id).toMatch(/^s3-[0-9a-z]+$/);
    expect(a.id).not.toBe(b.id);
  });
});

async function setup(targets = [server, bucket, filled({ id: "s3-b", label: "MinIO", bucket: "m", endpoint: "http://minio.test" })], more?: (h: MockIpc) => void) {
  const host = mockHost({ settings: sampleSettings({ targets }) });
  const stored = new Set(["s3-a"]);
  host
    .reply("target_has_secret", ({ targetId }) => stored.has(targetId as string))
    .reply("target_set_secret", ({ targetId }) => {
      stored.add(targetId as string);
      return null;
    })
    .reply("target_clear_secret", null);
  more?.(host);
  render(
    <AppProvider>
      <TargetsSection />
      <Toasts />
      <SettingsLoaded />
    </AppProvider>,
  );
  await screen.findByRole("heading", { name: "Other upload targets" });
  // the section shows its buckets once the settings have arrived
  await screen.findByTestId("settings-loaded");
  await waitFor(() => expect(rows()).toHaveLength(targets.filter((t) => t.kind === "s3").length));
  return host;
}

function SettingsLoaded() {
  return useApp().settings ? <span data-testid="settings-loaded" /> : null;
}

const rows = () => [...document.querySelectorAll<HTMLElement>(".target-row")];
const dialog = () => screen.getByRole("dialog");
const field = (name: string) => within(dialog()).getByRole("textbox", { name }) as HTMLInputElement;
const secretField = () => dialog().querySelector("input[type=password]") as HTMLInputElement;
const saveButton = () => within(dialog()).getByRole("button", { name: /Save target/ }) as HTMLButtonElement;
const toasts = () => [...document.querySelectorAll(".toast-message")].map((t) => t.textContent);
const stored = (host: MockIpc) => host.callsOf("update_settings").map((a) => (a.settings as Settings).targets);

describe("TargetsSection", () => {
  it("lists the buckets only, with their key state; unknown counts as none stored", async () => {
    const host = await setup(undefined, (h) =>
      h.reply("target_has_secret", ({ targetId }) => {
        if (targetId === "s3-b") return new Promise(() => {});
        return targetId === "s3-a";
      }),
    );
    await waitFor(() => expect(rows()).toHaveLength(2));
    expect(rows().map((r) => r.querySelector(".target-text")!.textContent)).toEqual(["Team R2clips · https://acc.r2.test", "MinIOm · http://minio.test"]);
    await waitFor(() => expect(rows()[0].querySelector(".status-pill")!.textContent).toBe("Key stored"));
    expect(rows()[1].querySelector(".status-pill")!.textContent).toBe("…");
    expect(host.callsOf("target_has_secret").map((a) => a.targetId).sort()).toEqual(["s3-a", "s3-b"]);
    // still unknown: the editor asks for the secret
    fireEvent.click(screen.getByRole("button", { name: "Edit MinIO" }));
    expect(saveButton().disabled).toBe(true);
    expect(saveButton().title).toBe("Enter the secret access key.");
    expect(secretField().placeholder).toBe("Secret access key");
  });

  it("without buckets shows the hint", async () => {
    await setup([server]);
    expect(screen.getByText("Any S3-compatible bucket: AWS, Cloudflare R2, Backblaze B2, MinIO.")).toBeTruthy();
    expect(rows()).toHaveLength(0);
  });

  it("a new target needs its secret; settings first, then the secret as typed", async () => {
    const host = await setup([server]);
    fireEvent.click(screen.getByRole("button", { name: /S3 bucket/ }));
    expect(within(dialog()).getByRole("heading").textContent).toBe("Add S3 bucket");
    expect(document.activeElement).toBe(field("Name"));
    expect(field("Name").value).toBe("S3 bucket");
    for (const [name, value] of [["Endpoint", "https://acc.r2.test"], ["Bucket", "b1"], ["Public base URL", "https://cdn.test"], ["Access key ID", "AK9"]]) {
      fireEvent.change(field(name), { target: { value } });
    }
    expect(saveButton().title).toBe("Enter the secret access key.");
    expect(saveButton().disabled).toBe(true);
    fireEvent.change(secretField(), { target: { value: " s3cret " } });
    expect(saveButton().disabled).toBe(false);
    fireEvent.click(saveButton());
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    const [targets] = stored(host);
    expect(targets).toHaveLength(2);
    const added = targets[1] as S3Target;
    expect(added).toMatchObject({ kind: "s3", label: "S3 bucket", bucket: "b1", region: "auto", prefix: "clips" });
    expect(JSON.stringify(targets)).not.toContain("s3cret");
    expect(host.callsOf("target_set_secret")).toEqual([{ targetId: added.id, secret: " s3cret " }]);
    const order = host.calls.map((c) => c.cmd).filter((c) => c === "update_settings" || c === "target_set_secret");
    expect(order).toEqual(["update_settings", "target_set_secret"]);
    await waitFor(() => expect(rows()[0].querySelector(".status-pill")!.textContent).toBe("Key stored"));
  });

  it("a stored key may be kept; the edit replaces the target in place", async () => {
    const host = await setup();
    await waitFor(() => expect(rows()[0].querySelector(".status-pill")!.textContent).toBe("Key stored"));
    fireEvent.click(screen.getByRole("button", { name: "Edit Team R2" }));
    expect(within(dialog()).getByRole("heading").textContent).toBe("Edit S3 bucket");
    expect(secretField().placeholder).toBe("Stored in the keychain — leave empty to keep");
    fireEvent.change(field("Bucket"), { target: { value: "renamed" } });
    fireEvent.click(saveButton());
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(stored(host)[0].map((t) => t.id)).toEqual(["zavo", "s3-a", "s3-b"]);
    expect((stored(host)[0][1] as S3Target).bucket).toBe("renamed");
    expect(host.callsOf("target_set_secret")).toEqual([]);
    expect(rows()[0].querySelector(".status-pill")!.textContent).toBe("Key stored");
  });

  it("a failed store stays in the editor", async () => {
    const host = await setup(undefined, (h) => h.reject("update_settings", { code: "invalid", message: "Every upload target needs a unique, non-empty id." }));
    fireEvent.click(screen.getByRole("button", { name: "Edit MinIO" }));
    fireEvent.change(secretField(), { target: { value: "k" } });
    fireEvent.click(saveButton());
    expect((await within(dialog()).findByRole("alert")).textContent).toContain("Every upload target needs a unique, non-empty id.");
    expect(host.callsOf("target_set_secret")).toEqual([]);
    expect(toasts()).toEqual([]);
  });

  it("a failed secret store stays in the editor after the settings were stored", async () => {
    const host = await setup(undefined, (h) => h.reject("target_set_secret", { code: "keyring", message: "The keychain is locked." }));
    fireEvent.click(screen.getByRole("button", { name: "Edit MinIO" }));
    fireEvent.change(secretField(), { target: { value: "k" } });
    fireEvent.click(saveButton());
    expect((await within(dialog()).findByRole("alert")).textContent).toContain("The keychain is locked.");
    expect(stored(host)).toHaveLength(1);
    expect(saveButton().disabled).toBe(false);
  });

  it("removal asks first, stores the settings, then clears the key", async () => {
    const host = await setup();
    fireEvent.click(screen.getByRole("button", { name: "Remove Team R2" }));
    expect(dialog().textContent).toContain("Team R2 and its stored key will be removed from this computer. Files already uploaded stay where they are.");
    expect(document.activeElement).toBe(within(dialog()).getByRole("button", { name: "Remove" }));
    fireEvent.click(within(dialog()).getByRole("button", { name: "Remove" }));
    await waitFor(() => expect(toasts()).toContain("Removed Team R2"));
    expect(stored(host)[0].map((t) => t.id)).toEqual(["zavo", "s3-b"]);
    expect(host.callsOf("target_clear_secret")).toEqual([{ targetId: "s3-a" }]);
    expect(rows()).toHaveLength(1);
  });

  it("a failed removal keeps the target and its key", async () => {
    const host = await setup(undefined, (h) => h.reject("update_settings", { code: "io", message: "The settings file could not be written." }));
    fireEvent.click(screen.getByRole("button", { name: "Remove Team R2" }));
    fireEvent.click(within(dialog()).getByRole("button", { name: "Remove" }));
    await waitFor(() => expect(toasts()).toContain("The settings file could not be written."));
    expect(host.callsOf("target_clear_secret")).toEqual([]);
    expect(rows()).toHaveLength(2);
  });
});

// Accessibility checks of what a browser test shows: axe-core, run inside the page (evaluated
// through the browser's debugging protocol, so the page's content-security policy stays as it
// is). By default the serious and critical violations of every rule are reported; with `rules`,
// every violation of those rules.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { createRequire } from "node:module";

const axeFile = createRequire(import.meta.url).resolve("axe-core/axe.min.js");
let axeSource = null;

export async function axeViolations(page, { rules = null } = {}) {
  axeSource ??= await readFile(axeFile, "utf8");
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(axeSource);
  return page.evaluate(async (only) => {
    // Colours are judged as they end, not halfway through a fade (a hovered item's hint fades in).
    const ending = document.getAnimations().filter((a) => Number.isFinite(a.effect?.getComputedTiming().endTime ?? Infinity));
    await Promise.all(ending.map((a) => a.finished.catch(() => {})));
    const options = { resultTypes: ["violations"], ...(only ? { runOnly: { type: "rule", values: only } } : {}) };
    const result = await window.axe.run(document, options);
    return result.violations
      .filter((v) => only || v.impact === "serious" || v.impact === "critical")
      .map((v) => ({ rule: v.id, impact: v.impact, help: v.help, nodes: v.nodes.map((n) => `${n.target.join(" ")}: ${n.failureSummary}`) }));
  }, rules);
}

// Fails with the list of violations of what the page shows as `what`.
export async function assertAccessible(page, what, options = {}) {
  const found = await axeViolations(page, options);
  assert.deepEqual(found, [], `${what}:\n${JSON.stringify(found, null, 2)}`);
}

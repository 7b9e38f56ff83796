// Opens the served page in a fresh browser context with the scripted host
// installed before any page script runs; collects page errors. `prepare`, when
// given, is {script, arg}: a function run in the page before the host is
// installed, that may add replies too large to send as data (it sees them as
// `window.__ZAVO_REPLIES__`).
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

export async function openMockedPage(browser, served, replies, token, viewport, prepare = null) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => m.type() === "error" && !m.location().url.endsWith("/favicon.ico") && errors.push(m.text()));
  await page.addInitScript(
    ({ r, base }) => {
      window.__ZAVO_REPLIES__ = r;
      window.__ZAVO_ASSET_BASE__ = base;
    },
    { r: replies, base: `${served.origin}/${token}/` },
  );
  if (prepare) await page.addInitScript(prepare.script, prepare.arg);
  await page.addInitScript({ path: join(here, "host-mock.js") });
  await page.goto(`${served.origin}/`);
  return { page, context, errors };
}

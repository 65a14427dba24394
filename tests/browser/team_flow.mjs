// The team, keys, tunnel and traffic pages in a real browser: an owner invites an admin, who
// joins through the link; the owner makes a key that is shown once; the tunnel page shows its QR
// code; the tunnel list stays put while nothing changes; a recorded request is replayed as it was
// and then edited.
// Fails on any Content-Security-Policy violation, page error or failed step.
//   ZOLMER_BASE=http://127.0.0.1:PORT ZOLMER_CHROMIUM=PATH ZOLMER_SHOTS=DIR
//   ZOLMER_EMAIL=... ZOLMER_PASSWORD=... ZOLMER_TUNNEL=NAME node team_flow.mjs
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { expectText, requireEnv, runFlow, signIn, step as runStep, textOf as text, watchedPage } from "./harness.mjs";

const env = (name) => requireEnv("team_flow.mjs", name);
const base = env("ZOLMER_BASE");
const shots = env("ZOLMER_SHOTS");
const email = env("ZOLMER_EMAIL");
const password = env("ZOLMER_PASSWORD");
const tunnel = env("ZOLMER_TUNNEL");
mkdirSync(shots, { recursive: true });

await runFlow(env("ZOLMER_CHROMIUM"), "team flow", async (browser, problems) => {
  const newPage = async () => (await watchedPage(browser, problems)).page;
  const owner = await newPage();
  const guest = await newPage();
  const step = (page, name, fn) => runStep(page, shots, name, fn);
  await step(owner, "sign-in", () => signIn(owner, base, email, password));

  let link = "";
  await step(owner, "invite", async () => {
    await owner.goto(base + "/team");
    await owner.fill("#invite-email", "teammate@example.test");
    await owner.click("button[data-choice=admin]");
    await Promise.all([owner.waitForURL(base + "/team/invite"), owner.click("#invite-submit")]);
    link = await text(owner, "[aria-label='Invitation link'] code");
    if (!/^https:\/\/[^/]+\/invite\?token=[0-9a-f]{32}$/.test(link)) throw new Error(`invite link ${JSON.stringify(link)}`);
    await owner.screenshot({ path: join(shots, "team-invite.png"), fullPage: true });
  });

  await step(guest, "accept", async () => {
    // The link names the public host; this console listens on loopback.
    await guest.goto(base + new URL(link).pathname + new URL(link).search);
    await expectText(guest, "main", "teammate@example.test");
    await guest.screenshot({ path: join(shots, "invite.png"), fullPage: true });
    // The browser's own length check would stop a short password before it is sent.
    await guest.locator("#password").evaluate((el) => el.removeAttribute("minlength"));
    await guest.fill("#password", "elevenbytes");
    await Promise.all([guest.waitForURL(base + "/invite"), guest.click("button[type=submit]")]);
    await expectText(guest, ".error", "Password must be at least 12 characters.");
    await guest.fill("#password", "twelve bytes");
    await Promise.all([guest.waitForURL(base + "/"), guest.click("button[type=submit]")]);
    await expectText(guest, "[data-testid=user-email]", "teammate@example.test");
    await guest.screenshot({ path: join(shots, "invite-joined.png"), fullPage: true });
  });

  await step(owner, "keys", async () => {
    await owner.goto(base + "/keys");
    await owner.fill("#key-label", "laptop");
    await owner.click("button[data-choice=agent]");
    await Promise.all([owner.waitForURL(base + "/keys"), owner.click("#key-submit")]);
    const key = await text(owner, "#new-key code");
    if (key.length < 20) throw new Error(`new key ${JSON.stringify(key)}`);
    await expectText(owner, "#keys", "laptop");
    await expectText(owner, "#keys", "agent");
    await owner.screenshot({ path: join(shots, "keys-new.png"), fullPage: true });
    await owner.reload();
    if ((await owner.locator("#new-key").count()) !== 0) throw new Error("the new key is still shown after a reload");
    if ((await owner.content()).includes(key)) throw new Error("the raw key is still on the page after a reload");
    await owner.screenshot({ path: join(shots, "keys.png"), fullPage: true });
  });

  await step(owner, "tunnel", async () => {
    await owner.goto(base + "/tunnels/" + tunnel);
    await expectText(owner, "#tunnel-url", `https://${tunnel}.`);
    await owner.locator("#tunnel-qr svg").waitFor();
    await owner.locator("#tunnel-qr").screenshot({ path: join(shots, "tunnel-qr.png") });
    await owner.screenshot({ path: join(shots, "tunnel.png"), fullPage: true });
  });
  await step(owner, "tunnels-steady", async () => {
    await owner.goto(base + "/tunnels");
    await owner.evaluate(() => { window.zolmerSteady = true; });
    // Two polls of the list: a page that reloaded after the first has lost the mark.
    for (let i = 0; i < 2; i++) {
      await owner.waitForResponse((res) => res.url().endsWith("/api/tunnels"), { timeout: 15000 });
    }
    await owner.waitForTimeout(300);
    if (!(await owner.evaluate(() => window.zolmerSteady === true))) throw new Error("the tunnel list reloaded without a change");
  });

  await step(owner, "traffic", async () => {
    await owner.goto(base + "/traffic");
    const row = owner.locator("#requests tbody tr", { hasText: "/hook" });
    await row.first().click();
    await expectText(owner, "#d-path", "/hook");
    await expectText(owner, "#d-reqbody", "recorded body");
    await owner.click("#d-replay");
    await expectText(owner, "#d-result", "Replayed as replay-1");
    await owner.click("#d-edit");
    await owner.fill("#e-method", "PUT");
    await owner.fill("#e-body", "edited body");
    await owner.click("#d-form button[type=submit]");
    await expectText(owner, "#d-result", "Replayed as replay-2");
    await owner.screenshot({ path: join(shots, "traffic.png"), fullPage: true });
  });
});

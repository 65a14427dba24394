// Edge access, TOTP enrolment, passkey registration and passkey step-up in a real browser, the
// passkey through Chromium's virtual authenticator. Fails on any Content-Security-Policy
// violation, page error or failed step.
//   node security_flow.mjs BASE_URL CHROMIUM SCREENSHOT_DIR EMAIL PASSWORD ROUTE
import { createHmac } from "node:crypto";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { expectText as expectTextOn, runFlow, signIn, step as runStep, watchedPage } from "./harness.mjs";

const [base, executablePath, shots, email, password, route] = process.argv.slice(2);
if (!base || !executablePath || !shots || !email || !password || !route) {
  console.error("usage: node security_flow.mjs BASE_URL CHROMIUM SCREENSHOT_DIR EMAIL PASSWORD ROUTE");
  process.exit(2);
}
mkdirSync(shots, { recursive: true });

// RFC 6238 with SHA-1, 6 digits, 30-second steps, over a base32 secret.
function totp(secret, now = Date.now()) {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  let bits = "";
  for (const ch of secret.replace(/=+$/, "").toUpperCase()) {
    const v = alphabet.indexOf(ch);
    if (v < 0) throw new Error(`not base32: ${ch}`);
    bits += v.toString(2).padStart(5, "0");
  }
  const key = Buffer.alloc(Math.floor(bits.length / 8));
  for (let i = 0; i < key.length; i++) key[i] = parseInt(bits.slice(i * 8, i * 8 + 8), 2);
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(now / 1000 / 30)));
  const mac = createHmac("sha1", key).update(counter).digest();
  const off = mac[mac.length - 1] & 0x0f;
  const code = ((mac.readUInt32BE(off) & 0x7fffffff) % 1000000).toString();
  return code.padStart(6, "0");
}

await runFlow(executablePath, "security flow", async (browser, problems) => {
  const { context, page } = await watchedPage(browser, problems);
  const step = (name, fn) => runStep(page, shots, name, fn);
  const expectText = (selector, text) => expectTextOn(page, selector, text);

  await step("login", () => signIn(page, base, email, password));

  await step("access", async () => {
    await page.goto(base + "/access");
    const card = page.locator(`section[data-route="${route}"]`);
    await card.locator("input[name=basic_user]").fill("visitor");
    await card.locator("input[name=password]").fill("a visitor password");
    await card.locator("textarea[name=ip_allow]").fill("10.0.0.0/8, 192.0.2.7");
    await card.locator("input[name=rate_limit]").fill("120");
    await card.locator("select[name=webhook_provider]").selectOption("github");
    await card.locator("input[name=webhook_secret]").fill("a webhook secret");
    await Promise.all([page.waitForURL(base + "/access"), card.locator("button[value=save]").click()]);
    const saved = page.locator(`section[data-route="${route}"]`);
    const allow = await saved.locator("textarea[name=ip_allow]").inputValue();
    if (allow !== "10.0.0.0/8\n192.0.2.7/32") throw new Error(`allow list ${JSON.stringify(allow)}`);
    const placeholder = await saved.locator("input[name=webhook_secret]").getAttribute("placeholder");
    if (!placeholder.includes("stored")) throw new Error(`webhook secret placeholder ${placeholder}`);
    await expectText(`section[data-route="${route}"] h2`, "protected");
    await page.screenshot({ path: join(shots, "access.png"), fullPage: true });
  });

  let secret = "";
  await step("totp", async () => {
    await page.goto(base + "/settings");
    await page.fill("#mfa-current", password);
    await Promise.all([page.waitForURL(base + "/settings"), page.click("form[action='/settings/mfa/start'] button")]);
    secret = ((await page.locator("[data-testid=totp-secret]").textContent()) || "").trim();
    if (secret.length < 16) throw new Error(`secret ${JSON.stringify(secret)}`);
    await page.screenshot({ path: join(shots, "totp-setup.png"), fullPage: true });
    await page.fill("#mfa-code", totp(secret));
    await Promise.all([page.waitForURL(base + "/settings"), page.click("form[action='/settings/mfa/confirm'] button")]);
    const codes = await page.locator("#recovery-codes li").count();
    if (codes !== 10) throw new Error(`${codes} recovery codes shown`);
    await expectText("[data-testid=mfa-state]", "on");
    await page.screenshot({ path: join(shots, "totp-enabled.png"), fullPage: true });
    await page.reload();
    if ((await page.locator("#recovery-codes").count()) !== 0) throw new Error("recovery codes shown twice");
  });

  const cdp = await context.newCDPSession(page);
  await cdp.send("WebAuthn.enable");
  await cdp.send("WebAuthn.addVirtualAuthenticator", {
    options: {
      protocol: "ctap2",
      transport: "internal",
      hasResidentKey: true,
      hasUserVerification: true,
      isUserVerified: true,
    },
  });

  await step("passkey-register", async () => {
    await page.goto(base + "/settings");
    const [finish] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith("/settings/passkeys/register/finish")),
      page.click("#passkey-register"),
    ]);
    if (finish.status() !== 204) throw new Error(`finish answered ${finish.status()}: ${await finish.text()}`);
    await page.waitForLoadState("load");
    await expectText("[data-testid=passkey-count]", "1");
    await page.screenshot({ path: join(shots, "passkey-registered.png"), fullPage: true });
  });

  await step("passkey-stepup", async () => {
    await page.goto(base + "/reauth?next=/access");
    await page.screenshot({ path: join(shots, "reauth.png"), fullPage: true });
    const [finish] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith("/reauth/passkey/finish")),
      page.click("#passkey-reauth"),
    ]);
    if (finish.status() !== 204) throw new Error(`finish answered ${finish.status()}: ${await finish.text()}`);
    await page.waitForURL(base + "/access");
  });
  await context.close();
});

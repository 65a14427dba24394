// The console in a real browser: register, sign in, the overview's quick-start card, sign out.
// Fails on any Content-Security-Policy violation, page error or failed step.
//   node console_flow.mjs BASE_URL CHROMIUM SCREENSHOT_DIR
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { expectText as expectTextOn, runFlow, step as runStep, watchedPage } from "./harness.mjs";

const [base, executablePath, shots] = process.argv.slice(2);
if (!base || !executablePath || !shots) {
  console.error("usage: node console_flow.mjs BASE_URL CHROMIUM SCREENSHOT_DIR");
  process.exit(2);
}
mkdirSync(shots, { recursive: true });

await runFlow(executablePath, "browser flow", async (browser, problems) => {
  // A new context is a fresh profile: no cookies, no storage.
  const { context, page } = await watchedPage(browser, problems, { failedRequests: true });
  const step = (name, fn) => runStep(page, shots, name, fn);
  const expectText = (selector, text) => expectTextOn(page, selector, text);
  const email = "browser@example.test";
  const password = "a long browser password";

  await step("landing", async () => {
    await page.goto(base + "/");
    await expectText("h1", "Your local services");
    await page.screenshot({ path: join(shots, "landing.png"), fullPage: true });
  });
  await step("register", async () => {
    await page.click("a[href='/register'] >> nth=0");
    await page.waitForURL(/\/register$/);
    await page.fill("#email", email);
    await page.fill("#slug", "browser");
    await page.fill("#password", password);
    await page.screenshot({ path: join(shots, "register.png"), fullPage: true });
    await Promise.all([page.waitForURL(/\/login\?registered=1$/), page.click("button[type=submit]")]);
    await expectText(".notice", "Workspace created. Sign in to continue.");
  });
  await step("wrong-password", async () => {
    await page.fill("#email", email);
    await page.fill("#password", "not the password at all");
    await Promise.all([page.waitForLoadState("load"), page.click("button[type=submit]")]);
    await expectText(".error", "Wrong email or password.");
    const kept = await page.inputValue("#email");
    if (kept !== email) throw new Error(`e-mail not kept: ${kept}`);
  });
  await step("login", async () => {
    await page.fill("#password", password);
    await Promise.all([page.waitForURL(base + "/"), page.click("button[type=submit]")]);
    await expectText("#quickstart h2", "Connect your first service");
    await expectText("#quickstart", "--relay");
    await expectText("[data-testid=user-email]", email);
    await page.screenshot({ path: join(shots, "overview.png"), fullPage: true });
    await page.screenshot({ path: join(shots, "shot-overview.jpg"), type: "jpeg", quality: 80 });
  });
  await step("logout", async () => {
    await Promise.all([page.waitForURL(/\/login$/), page.click("form[action='/logout'] button")]);
    await page.goto(base + "/");
    await expectText("h1", "Your local services");
  });
  await step("not-found", async () => {
    const res = await page.goto(base + "/no/such/page");
    if (res.status() !== 404) throw new Error(`status ${res.status()}`);
    await expectText("h1", "Page not found");
  });
  await context.close();
});

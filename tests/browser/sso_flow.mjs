// Organisation sign-on in a real browser: the owner stores the workspace's OpenID Connect
// provider on the settings page, then a fresh browser signs in at the workspace's sign-in
// address through the provider and lands on the overview. Fails on any Content-Security-Policy
// violation, page error or failed step.
//   node sso_flow.mjs BASE_URL CHROMIUM SCREENSHOT_DIR EMAIL PASSWORD SLUG ISSUER CLIENT_ID CLIENT_SECRET DOMAIN
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { expectText as expectTextOn, runFlow, signIn, step as runStep, watchedPage } from "./harness.mjs";

const [base, executablePath, shots, email, password, slug, issuer, clientID, clientSecret, domain] =
  process.argv.slice(2);
if (!base || !executablePath || !shots || !email || !password || !slug || !issuer || !clientID ||
    !clientSecret || !domain) {
  console.error("usage: node sso_flow.mjs BASE_URL CHROMIUM SCREENSHOT_DIR EMAIL PASSWORD SLUG " +
                "ISSUER CLIENT_ID CLIENT_SECRET DOMAIN");
  process.exit(2);
}
mkdirSync(shots, { recursive: true });

await runFlow(executablePath, "sso flow", async (browser, problems) => {
  const admin = await watchedPage(browser, problems, { failedRequests: true });
  let page = admin.page;
  const step = (name, fn) => runStep(page, shots, name, fn);
  const expectText = (selector, text) => expectTextOn(page, selector, text);

  await step("login", () => signIn(page, base, email, password));

  await step("sso-settings", async () => {
    await page.goto(base + "/settings");
    await page.fill("#sso-issuer", issuer);
    await page.fill("#sso-client-id", clientID);
    await page.fill("#sso-client-secret", clientSecret);
    await page.fill("#sso-domains", domain);
    await page.check("#sso-settings input[name=enabled]");
    await Promise.all([page.waitForURL(base + "/settings"), page.click("#sso-settings button[type=submit]")]);
    await expectText("body", "Organization SSO settings saved.");
    await expectText("[data-testid=sso-url]", `/sso/${slug}`);
    // The stored settings come back into the form, the secret never.
    if ((await page.inputValue("#sso-issuer")) !== issuer) throw new Error("issuer not shown");
    if ((await page.inputValue("#sso-client-secret")) !== "") throw new Error("secret shown");
    if (!(await page.isChecked("#sso-settings input[name=enabled]"))) throw new Error("not enabled");
    await page.screenshot({ path: join(shots, "sso-settings.png"), fullPage: true });
  });
  await admin.context.close();

  // Someone else's browser, without any cookie of the console.
  const visitor = await watchedPage(browser, problems, { failedRequests: true });
  page = visitor.page;
  await step("sso-sign-on", async () => {
    const seen = [];
    page.on("response", (r) => seen.push(`${r.status()} ${r.url()}`));
    await page.goto(`${base}/sso/${slug}`);
    await page.waitForURL(base + "/");
    if (!seen.some((s) => s.startsWith("302 ") && s.includes(issuer.replace(/\/$/, "") + "/authorize?"))) {
      throw new Error(`the provider was not visited: ${seen.join(", ")}`);
    }
    if (!seen.some((s) => s.startsWith("303 ") && s.includes("/sso/callback?"))) {
      throw new Error(`no callback: ${seen.join(", ")}`);
    }
    await expectText("header.topnav .brand", slug);
    await page.screenshot({ path: join(shots, "sso-signed-in.png"), fullPage: true });
    // An ordinary session: the settings page opens without a password.
    await page.goto(base + "/settings");
    if (page.url() !== base + "/settings") throw new Error(`settings went to ${page.url()}`);
  });
  await visitor.context.close();
});

// The development seed in a real browser: sign in as the seeded owner at the console URL that
// `./dev run` printed, and see the demo's live tunnel on the overview. Fails on any
// Content-Security-Policy violation, page error or failed step.
//   node seed_sign_in.mjs CONSOLE_URL CHROMIUM SCREENSHOT_DIR EMAIL PASSWORD TUNNEL_NAME
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { runFlow, step as runStep, watchedPage } from "./harness.mjs";

const [consoleURL, executablePath, shots, email, password, tunnel] = process.argv.slice(2);
if (!consoleURL || !executablePath || !shots || !email || !password || !tunnel) {
  console.error("usage: node seed_sign_in.mjs CONSOLE_URL CHROMIUM SCREENSHOT_DIR EMAIL PASSWORD TUNNEL_NAME");
  process.exit(2);
}
const base = consoleURL.replace(/\/$/, "");
mkdirSync(shots, { recursive: true });

await runFlow(executablePath, "seed sign-in", async (browser, problems) => {
  const { context, page } = await watchedPage(browser, problems);
  const step = (name, fn) => runStep(page, shots, name, fn);
  await step("sign-in", async () => {
    await page.goto(base + "/login");
    await page.fill("#email", email);
    await page.fill("#password", password);
    await Promise.all([page.waitForURL(base + "/"), page.click("button[type=submit]")]);
    const shown = (await page.locator("[data-testid=user-email]").first().textContent()) || "";
    if (!shown.includes(email)) throw new Error(`signed in as ${JSON.stringify(shown)}`);
  });
  await step("live-tunnel", async () => {
    // The overview lists the workspace's tunnels with their status.
    const live = await page.locator("#tunnels").first().getAttribute("data-live-tunnels", { timeout: 10000 });
    if (!(live || "").split(",").some((t) => t.startsWith(tunnel + ":") && !t.endsWith(":down"))) {
      throw new Error(`tunnels ${JSON.stringify(live)}, want ${tunnel} up`);
    }
    await page.screenshot({ path: join(shots, "seed-overview.png"), fullPage: true });
  });
  await context.close();
});

// What the console's browser flows share: a headless Chromium; pages that report every
// Content-Security-Policy violation, script error and missing resource into one list; named
// steps that leave a screenshot when they fail; and one verdict at the end.
import { chromium } from "playwright-core";
import { join } from "node:path";

export function launch(executablePath) {
  return chromium.launch({
    executablePath,
    headless: true,
    args: ["--no-sandbox", "--disable-background-networking", "--disable-dev-shm-usage"],
    timeout: 60000,
  });
}

// A fresh profile (no cookies, no storage) and a page in it whose problems go to `problems`.
// With failedRequests, a sub-resource that fails to load is a problem too.
export async function watchedPage(browser, problems, { failedRequests = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  // Violations reported by the document itself, also those the console does not show.
  await context.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      console.error(`Refused to load: CSP violation of ${e.violatedDirective} by ${e.blockedURI}`);
    });
  });
  const page = await context.newPage();
  page.setDefaultTimeout(20000);
  page.on("console", (msg) => {
    if (/Content Security Policy|Refused to/i.test(msg.text())) problems.push(`console: ${msg.text()}`);
  });
  page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
  // Every style sheet, font, image and script a page asks for must be there.
  page.on("response", (res) => {
    const type = res.request().resourceType();
    if (type !== "document" && type !== "fetch" && res.status() >= 400) {
      problems.push(`${type} ${res.url()} answered ${res.status()}`);
    }
  });
  if (failedRequests) {
    page.on("requestfailed", (req) => {
      if (req.resourceType() !== "document") problems.push(`${req.url()} failed: ${req.failure()?.errorText}`);
    });
  }
  return { context, page };
}

// Runs fn as the step called name; when it fails, page's screenshot is failed-<name>.png in shots.
export async function step(page, shots, name, fn) {
  try {
    await fn();
  } catch (e) {
    await page.screenshot({ path: join(shots, `failed-${name}.png`), fullPage: true }).catch(() => {});
    throw new Error(`${name}: ${e.message}`);
  }
}

// Runs body(browser, problems) in a headless Chromium, then ends the flow: exit status 1 after a
// failure or any problem a watched page reported, else the line "<name> passed".
export async function runFlow(executablePath, name, body) {
  const problems = [];
  const browser = await launch(executablePath);
  let failed = false;
  try {
    await body(browser, problems);
  } catch (e) {
    failed = true;
    console.error(`FAIL ${e.message}`);
  } finally {
    await browser.close();
  }
  for (const p of problems) console.error(`FAIL ${p}`);
  if (failed || problems.length > 0) process.exit(1);
  console.log(`${name} passed`);
}

// The value of an environment variable the flow cannot run without; exits with status 2 if unset.
export function requireEnv(script, name) {
  const v = process.env[name];
  if (!v) {
    console.error(`${script}: ${name} is not set`);
    process.exit(2);
  }
  return v;
}

// The trimmed text of the first element the selector finds.
export async function textOf(page, selector, timeout = 10000) {
  return ((await page.locator(selector).first().textContent({ timeout })) || "").trim();
}

// Waits for an element the selector finds to hold want: some text arrives after the page's own
// requests. The error says what the first such element showed instead.
export async function expectText(page, selector, want, timeout = 10000) {
  try {
    await page.locator(selector, { hasText: want }).first().waitFor({ timeout });
  } catch {
    const got = await textOf(page, selector, 1000).catch(() => "(missing)");
    throw new Error(`${selector} shows ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
  }
}

// Signs in with a password on the login page and waits for the overview.
export async function signIn(page, base, email, password) {
  await page.goto(base + "/login");
  await page.fill("#email", email);
  await page.fill("#password", password);
  await Promise.all([page.waitForURL(base + "/"), page.click("button[type=submit]")]);
}

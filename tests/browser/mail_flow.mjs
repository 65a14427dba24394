// The temporary-mail pages in a real browser: the owner reserves an inbox on the Temp Mail page;
// its page, left open, shows a message handed over through the mail bridge without a reload, as
// text, with its code and links; a second inbox page stops when its inbox is deleted, a third
// when the session ends; the Agents page carries the instruction for a coding agent.
// Fails on any Content-Security-Policy violation, page error or failed step.
//   ZOLMER_BASE=http://127.0.0.1:PORT ZOLMER_CHROMIUM=PATH ZOLMER_SHOTS=DIR
//   ZOLMER_EMAIL=... ZOLMER_PASSWORD=... ZOLMER_INGEST_TOKEN=... ZOLMER_MAIL_DOMAIN=...
//   node mail_flow.mjs
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { expectText, requireEnv, runFlow, signIn, step as runStep, textOf as text, watchedPage } from "./harness.mjs";

const env = (name) => requireEnv("mail_flow.mjs", name);
const base = env("ZOLMER_BASE");
const shots = env("ZOLMER_SHOTS");
const email = env("ZOLMER_EMAIL");
const password = env("ZOLMER_PASSWORD");
const token = env("ZOLMER_INGEST_TOKEN");
const domain = env("ZOLMER_MAIL_DOMAIN");
mkdirSync(shots, { recursive: true });

// Hands a message over as the SMTP edge does.
async function deliver(to, raw) {
  const r = await fetch(base + "/internal/v1/mail/ingest", {
    method: "POST",
    headers: {
      Authorization: "Bearer " + token,
      "Content-Type": "message/rfc822",
      "X-Zolmer-Envelope-From": "robot@sender.example",
      "X-Zolmer-Envelope-To": to,
    },
    body: raw,
  });
  if (r.status !== 202) throw new Error(`ingest answered ${r.status}: ${await r.text()}`);
}

// Asks an inbox page to check now, unless its own poll has already stopped it (and disabled the
// button) in the meantime: tested and clicked in one step of the page, so the two cannot cross.
async function refreshUnlessStopped(page) {
  await page.evaluate(() => {
    const refresh = document.getElementById("mail-refresh");
    if (!refresh.disabled) refresh.click();
  });
}

await runFlow(env("ZOLMER_CHROMIUM"), "mail flow", async (browser, problems) => {
  const { context, page: owner } = await watchedPage(browser, problems);
  const step = (page, name, fn) => runStep(page, shots, name, fn);
  await step(owner, "sign-in", () => signIn(owner, base, email, password));

  await step(owner, "temp-mail", async () => {
    await owner.goto(base + "/mail");
    await expectText(owner, "h1", "Temp Mail");
    await expectText(owner, "[data-testid=mail-active]", "0 / 50");
    await expectText(owner, "[data-testid=mail-lifetime]", "7 days");
    await expectText(owner, ".empty", "No active inboxes");
    await owner.screenshot({ path: join(shots, "mail-empty.png"), fullPage: true });
  });

  const address = "signup-check@" + domain;
  let inbox = "";
  await step(owner, "reserve", async () => {
    await owner.fill("#mail-local", "signup-check");
    await owner.selectOption("#mail-lifetime", "3600");
    await Promise.all([owner.waitForURL(/\/mail\/mbx_[0-9a-z]+$/), owner.click("#mail-create button[type=submit]")]);
    inbox = new URL(owner.url()).pathname;
    await expectText(owner, ".notice", "Mailbox created: " + address);
    await expectText(owner, "#mail-address", address);
    await expectText(owner, ".mailempty", "Listening for mail");
    const left = await text(owner, ".countdown");
    if (!/^Expires in (59m [0-5]\ds|1h 00m)$/.test(left)) throw new Error(`countdown ${JSON.stringify(left)}`);
    await expectText(owner, "#live-state", "Live · checked", 15000);
    await owner.screenshot({ path: join(shots, "mailbox-empty.png"), fullPage: true });
  });

  await step(owner, "live-arrival", async () => {
    // A mark on the page: a reload would lose it.
    await owner.evaluate(() => { window.zolmerSamePage = true; });
    await deliver(address,
      "From: Robot <robot@sender.example>\r\nSubject: Confirm your sign-up\r\n" +
      "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=b1\r\n\r\n" +
      "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
      "Your verification code is 493817.\r\nConfirm at https://app.example.test/confirm?t=abc\r\n" +
      "--b1\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" +
      "<p>Your verification code is <b>493817</b>.</p>\r\n--b1--\r\n");
    await owner.locator(".msgrow.new", { hasText: "Confirm your sign-up" }).waitFor({ timeout: 20000 });
    if (!(await owner.evaluate(() => window.zolmerSamePage === true))) throw new Error("the inbox page reloaded");
    await expectText(owner, ".msgrow summary", "robot@sender.example");
    await expectText(owner, ".msgrow summary", "HTML stripped");
    await owner.screenshot({ path: join(shots, "mailbox-arrived.png"), fullPage: true });
    await owner.click(".msgrow summary");
    await expectText(owner, ".msgrow .code b", "493817");
    await expectText(owner, ".msglinks", "app.example.test");
    await expectText(owner, ".msglinks code", "https://app.example.test/confirm?t=abc");
    if (await owner.locator(".msgrow.new").count()) throw new Error("the opened message is still marked new");
    await owner.screenshot({ path: join(shots, "mailbox-message.png"), fullPage: true });
  });

  await step(owner, "content-as-text", async () => {
    const hostile = "<img src=x onerror=alert(1)>";
    await deliver(address, "Subject: " + hostile + "\r\n\r\n" + hostile + "\r\n");
    await owner.locator(".msgrow.new").first().waitFor({ timeout: 20000 });
    await expectText(owner, ".msgrow.new .subj", hostile);
    if (await owner.locator("#messages img").count()) throw new Error("mail content became markup");
    // The message opened before stays open after the list was rebuilt.
    if (!(await owner.locator(".msgrow", { hasText: "Confirm your sign-up" }).evaluate((d) => d.open))) {
      throw new Error("the opened message closed on rebuild");
    }
    if (!(await owner.evaluate(() => window.zolmerSamePage === true))) throw new Error("the inbox page reloaded");
  });

  await step(owner, "list", async () => {
    await owner.goto(base + "/mail");
    await expectText(owner, "#mailboxes", address);
    await expectText(owner, "[data-testid=mail-active]", "1 / 50");
    await expectText(owner, "#mailboxes .countdown", "m ");
    await owner.screenshot({ path: join(shots, "mail.png"), fullPage: true });
  });

  await step(owner, "gone", async () => {
    const watcher = await context.newPage();
    await watcher.goto(base + inbox);
    await expectText(watcher, "#live-state", "Live · checked", 15000);
    await owner.goto(base + inbox);
    await Promise.all([owner.waitForURL(base + "/mail"), owner.click("form[action='/mail/delete'] button")]);
    await expectText(owner, ".notice", "Mailbox and its messages were permanently deleted.");
    await expectText(owner, ".empty", "No active inboxes");
    await refreshUnlessStopped(watcher);
    await expectText(watcher, "#live-state", "This inbox is gone", 15000);
    await watcher.screenshot({ path: join(shots, "mailbox-gone.png"), fullPage: true });
    await watcher.close();
  });

  await step(owner, "agents", async () => {
    await owner.goto(base + "/agents");
    const prompt = await owner.locator("[data-copy^='Add zolmer tunnels']").getAttribute("data-copy");
    if (!/^Add zolmer tunnels and temp mail to my app: https:\/\/[^/]+\/SKILL\.md$/.test(prompt || "")) {
      throw new Error(`agent prompt ${JSON.stringify(prompt)}`);
    }
    await expectText(owner, "main", domain);
    await owner.screenshot({ path: join(shots, "agents.png"), fullPage: true });
  });

  await step(owner, "session-ended", async () => {
    await owner.goto(base + "/mail");
    await owner.selectOption("#mail-lifetime", "600");
    await Promise.all([owner.waitForURL(/\/mail\/mbx_[0-9a-z]+$/), owner.click("#mail-create button[type=submit]")]);
    await expectText(owner, "#live-state", "Live · checked", 15000);
    // Ends the session from outside the open inbox page, as a sign-out in another tab does: the
    // sign-out form's POST with the browser's cookies and the page's CSRF token. (A second tab's
    // renderer could stall on a loaded machine; what is checked here is the open page.)
    const csrf = await owner.locator("form[action='/logout'] input[name=csrf_token]").first().inputValue();
    const out = await context.request.post(base + "/logout", {
      form: { csrf_token: csrf },
      headers: { Origin: base },
      maxRedirects: 0,
      timeout: 30000,
    });
    if (out.status() < 300 || out.status() > 399) throw new Error(`sign-out answered ${out.status()}`);
    await refreshUnlessStopped(owner);
    await expectText(owner, "#live-state", "Session ended — reload to continue", 15000);
    await owner.screenshot({ path: join(shots, "mailbox-signed-out.png"), fullPage: true });
  });
});

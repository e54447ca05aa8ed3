// The FTP panel with the real receiver and a real FTP client (curl): on and off, a camera that
// sends a photo, logins that are refused, a port that is taken, and a studio started the way
// studio-shell starts it while another python3 comes first on PATH.
import assert from "node:assert/strict";
import {spawnSync} from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import {after, before, describe, test} from "node:test";
import {DEBIAN_PYTHON, Studio, axe, closePage, curlFtp, describeViolations, freePort,
        launchBrowser, openPage, photoPath, screenshot, sleep, testPhotos,
        waitUntil} from "./studio.mjs";

let browser;
before(async () => {
  testPhotos();
  browser = await launchBrowser();
});
after(async () => { await browser?.close(); });

async function turnOn(page) {
  await page.getByLabel("Receive photos over FTP").check();
  await page.getByText("Listening for cameras.").waitFor({timeout: 20000});
}

async function revealPassword(page) {
  await page.getByRole("button", {name: "Show password"}).click();
  const row = page.locator("#ftp-details li", {hasText: "Password"});
  await waitUntil(async () => !/press/.test(await row.innerText()), "the password in its row");
  return (await row.locator("code").innerText()).trim();
}

function logText(page) {
  return page.locator("#log").innerText();
}

describe("FTP on and off", () => {
  let studio;
  before(async () => { studio = await Studio.start(); });
  after(async () => { await studio?.stop(); });

  test("a camera logs in with the shown password and sends a photo; off closes the port", async () => {
    const page = await openPage(browser, studio);
    await page.getByText("Off: nothing listens on the network").waitFor();
    await turnOn(page);
    const password = await revealPassword(page);
    assert.match(password, /^\S{8,}$/);
    // The row names it; nothing unlabelled below.
    assert.match(await page.locator("#ftp-details li", {hasText: "Password"}).innerText(),
                 new RegExp(`^Password: ${password}`));
    const {grave} = await axe(page);
    assert.deepEqual(grave, [], describeViolations(grave));
    await screenshot(page, "ftp-on-1400x880");

    // Plain FTP, as most transmitters send: uploads over TLS are the receiver's own tests'.
    const sent = curlFtp(["-u", `camera:${password}`, "-T",
                          photoPath("DSC_0001.JPG"), `ftp://127.0.0.1:${studio.ftpPort}/`]);
    assert.equal(sent.status, 0, sent.stderr);
    await page.locator("#gallery li[title='DSC_0001.JPG']").waitFor();
    await page.locator("#cameras li", {hasText: "camera@127.0.0.1"}).waitFor();
    await page.locator("#downloads li", {hasText: "camera@127.0.0.1: DSC_0001.JPG"})
        .getByText("Saved as").waitFor();

    const log = await logText(page);
    assert.match(log, /FTP receiver ready; photos go to /);
    assert.doesNotMatch(log, /the FTP receiver ready/);
    assert.doesNotMatch(log, /FTP receiver is off/, "turning it on logged that it is off");

    await page.getByLabel("Receive photos over FTP").uncheck();
    await page.getByText("Off: nothing listens on the network").waitFor();
    await waitUntil(() => new Promise((resolve) => {
      const socket = net.connect(studio.ftpPort, "127.0.0.1");
      socket.on("connect", () => { socket.destroy(); resolve(false); });
      socket.on("error", () => resolve(true));
    }), "the FTP port closed");
    assert.match(await logText(page), /FTP receiver is off/);
    await closePage(page);
  });
});

describe("FTP logins that are refused", () => {
  let studio;
  before(async () => {
    studio = await Studio.start({ftp: {tls: "required", login_failures_before_lockout: 2,
                                       lockout_s: 600}});
  });
  after(async () => { await studio?.stop(); });

  test("a plain login under TLS required, wrong passwords and a lock-out are said in plain words, and make no camera", async () => {
    const page = await openPage(browser, studio);
    await turnOn(page);
    const password = await revealPassword(page);
    const url = `ftp://127.0.0.1:${studio.ftpPort}/`;

    // Plain FTP while TLS is required: refused before the password.
    const plain = curlFtp(["-u", `camera:${password}`, "-T", photoPath("DSC_0001.JPG"), url]);
    assert.notEqual(plain.status, 0);
    await waitUntil(async () => /camera@127\.0\.0\.1\b.*plain FTP.*TLS/i.test(await logText(page)),
                    "the TLS refusal in the log");

    const wrong = curlFtp(["-u", "camera:not-the-password", "--ssl-reqd", "-k", url]);
    assert.notEqual(wrong.status, 0);
    await waitUntil(async () => /camera@127\.0\.0\.1.*wrong password/i.test(await logText(page)),
                    "the wrong password in the log");
    curlFtp(["-u", "camera:still-wrong", "--ssl-reqd", "-k", url]);
    await waitUntil(async () => /127\.0\.0\.1 is locked out/i.test(await logText(page)),
                    "the lock-out in the log");
    // Locked out: even the right password is turned away, and that is said too.
    const locked = curlFtp(["-u", `camera:${password}`, "--ssl-reqd", "-k", url]);
    assert.notEqual(locked.status, 0);

    const panel = page.locator("#ftp-refusals");
    await waitUntil(async () => /locked out/i.test(await panel.innerText()), "the lock-out on the panel");
    const said = await panel.innerText();
    assert.match(said, /plain FTP/i);
    assert.match(said, /wrong password/i);
    assert.match(said, /restart/i, "how a lock-out ends is not said");
    // No camera card for a refused login.
    assert.equal(await page.locator("#cameras li", {hasText: "@127.0.0.1"}).count(), 0,
                 await page.locator("#cameras").innerText());
    assert.doesNotMatch(await page.locator("#cameras").innerText(), /Could not open a session/);
    const {grave} = await axe(page);
    assert.deepEqual(grave, [], describeViolations(grave));
    await screenshot(page, "ftp-refusals-1400x880");
    await closePage(page);
  });
});

describe("FTP port taken", () => {
  let studio;
  let holder;
  before(async () => {
    holder = net.createServer();
    await new Promise((resolve) => holder.listen(0, "127.0.0.1", resolve));
    studio = await Studio.start({ftp: {port: holder.address().port}});
  });
  after(async () => {
    await studio?.stop();
    holder?.close();
  });

  test("the page says the port is taken and what to do, and the receiver is not started again and again", async () => {
    const port = holder.address().port;
    const page = await openPage(browser, studio);
    await page.getByLabel("Receive photos over FTP").check();
    const status = page.locator("#ftp-status");
    await waitUntil(async () => new RegExp(`port ${port} is taken`, "i").test(await status.innerText()),
                    "the port taken on the panel");
    assert.match(await status.innerText(), /another port|stop the program/i);
    const starts = () => (studio.stderr.match(/cannot listen on port/g) || []).length;
    await sleep(4000);  // three restarts' worth of the old loop
    assert.equal(starts(), 1, studio.stderr);
    assert.doesNotMatch(studio.stderr, /: None/);
    assert.match(studio.stderr, /Address already in use/);
    const {grave} = await axe(page);
    assert.deepEqual(grave, [], describeViolations(grave));
    await screenshot(page, "ftp-port-taken-1400x880");

    // Another port, chosen on the panel, and it listens.
    const other = await freePort();
    await page.getByLabel("Port", {exact: true}).fill(String(other));
    await page.getByRole("button", {name: "Use this port"}).click();
    await page.getByText("Listening for cameras.").waitFor({timeout: 20000});
    assert.match(await page.locator("#ftp-details").innerText(), new RegExp(`Port: ${other}`));
    await closePage(page);
  });
});

// A Python that is not Debian's, as pyenv puts one first on PATH: a virtual environment of its
// own (it loads none of Debian's packages), reached through a shim script the way pyenv's are.
function pyenvLike() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "korvane-page-pyenv-"));
  const made = spawnSync(DEBIAN_PYTHON, ["-m", "venv", "--copies", "--without-pip",
                                         path.join(root, "version")], {encoding: "utf8"});
  assert.equal(made.status, 0, made.stderr);
  const shims = path.join(root, "shims");
  fs.mkdirSync(shims);
  fs.writeFileSync(path.join(shims, "python3"),
                   `#!/bin/sh\nexec "${path.join(root, "version", "bin", "python3")}" "$@"\n`,
                   {mode: 0o755});
  return {root, shims, python: path.join(root, "version", "bin", "python3")};
}

describe("another python3 first on PATH", () => {
  let pyenv;
  before(() => { pyenv = pyenvLike(); });
  after(() => { fs.rmSync(pyenv.root, {recursive: true, force: true}); });

  test("the studio started as studio-shell starts it runs the FTP receiver under the interpreter that runs it", async () => {
    // /usr/bin/python3 with argv[0] "python3": Python then takes the first python3 on PATH
    // for its own sys.executable.
    const studio = await Studio.start({
      argv0: "python3", env: {PATH: `${pyenv.shims}:${process.env.PATH}`},
    });
    try {
      const page = await openPage(browser, studio);
      await turnOn(page);
      const password = await revealPassword(page);
      const sent = curlFtp(["-u", `camera:${password}`, "-T",
                            photoPath("DSC_0003.JPG"), `ftp://127.0.0.1:${studio.ftpPort}/`]);
      assert.equal(sent.status, 0, sent.stderr);
      await page.locator("#gallery li[title='DSC_0003.JPG']").waitFor();
      assert.doesNotMatch(studio.stderr, /ModuleNotFoundError/);
      await closePage(page);
    } finally {
      await studio.stop();
    }
  });

  test("a studio run by that Python says it is not Debian's and how to run it with Debian's", async () => {
    const studio = await Studio.start({python: pyenv.python});
    try {
      const page = await openPage(browser, studio);
      const problems = await page.locator("#problems").innerText();
      assert.match(problems, new RegExp(`${pyenv.python.replace(/[.]/g, "\\.")} is not Debian's`));
      assert.match(problems, /\/usr\/bin\/python3/);
      assert.doesNotMatch(problems, /Install it with: sudo apt install python3-pil$/m);
      // The receiver still starts: under Debian's Python, which has what it needs.
      await turnOn(page);
      await closePage(page);
    } finally {
      await studio.stop();
    }
  });
});

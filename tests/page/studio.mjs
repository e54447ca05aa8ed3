// What the page tests stand on: the real studio server (server.py from the build tree) on a
// temporary inbox with the stand-in camera agent, Debian's Chromium driven by playwright-core,
// axe-core, and the photos of make_photos.py.
//
// A page opened through openPage() fails its test on any console error, uncaught exception or
// failed request that the test did not say it expects.
import {spawn, spawnSync} from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import {createRequire} from "node:module";
import {fileURLToPath} from "node:url";

const require = createRequire(import.meta.url);
const {chromium} = require("playwright-core");
const AXE_SOURCE = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = path.resolve(HERE, "..", "..");
export const SERVER_SCRIPT = process.env.KORVANE_SERVER_SCRIPT ||
    path.join(SOURCE_DIR, "server", "server.py");
export const FAKE_AGENT = path.join(SOURCE_DIR, "tests", "fixtures", "studio_fake_agent.py");
export const DEBIAN_PYTHON = "/usr/bin/python3";
export const SCREENSHOTS = process.env.KORVANE_PAGE_SCREENSHOTS ||
    path.join(os.tmpdir(), "korvane-page-screenshots");
export const VIEWPORTS = {
  desktop: {width: 1400, height: 880},
  laptop: {width: 1024, height: 700},
  tablet: {width: 768, height: 1024},
};
export const DEADLINE_MS = 15000;

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function waitUntil(predicate, what, ms = DEADLINE_MS) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The suite's photos, made once: {folder, files: {name: {...}}}.
let photos = null;
export function testPhotos() {
  if (photos) return photos;
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), "korvane-page-photos-"));
  const made = spawnSync(DEBIAN_PYTHON, [path.join(HERE, "make_photos.py"), folder],
                         {encoding: "utf8"});
  if (made.status !== 0) throw new Error("make_photos.py failed: " + made.stderr);
  photos = {folder, files: JSON.parse(made.stdout)};
  process.on("exit", () => fs.rmSync(folder, {recursive: true, force: true}));
  return photos;
}

export function photoPath(name) {
  return path.join(testPhotos().folder, name);
}

export function today() {
  const now = new Date();
  const pad = (n) => String(n).padStart(2, "0");
  return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

// One studio server. `plan` is the stand-in agent's plan (see studio_fake_agent.py); a step
// {"wait_for": studio.trigger path} holds it until the test calls go(name).
export class Studio {
  static async start({plan = [], python = DEBIAN_PYTHON, argv0, env = {}, ftp = {}} = {}) {
    const studio = new Studio();
    studio.root = fs.mkdtempSync(path.join(os.tmpdir(), "korvane-page-studio-"));
    studio.inbox = path.join(studio.root, "inbox");
    studio.config = path.join(studio.root, "config");
    studio.home = path.join(studio.root, "home");
    fs.mkdirSync(studio.config, {recursive: true});
    fs.mkdirSync(studio.home, {recursive: true});
    studio.ftpPort = ftp.port || await freePort();
    fs.writeFileSync(path.join(studio.config, "ftp.json"), JSON.stringify(
        {port: studio.ftpPort, listen: "127.0.0.1", passive_ports: null, user: "camera",
         ...ftp}));
    const planPath = path.join(studio.root, "plan.json");
    const steps = plan.map((step) => typeof step.wait_for === "string" && step.wait_for.startsWith("TRIGGER:")
        ? {wait_for: studio.trigger(step.wait_for.slice("TRIGGER:".length))} : step);
    fs.writeFileSync(planPath, JSON.stringify(steps));
    studio.stderr = "";
    const environment = {
      ...process.env, KORVANE_HTTP_PORT: "0", KORVANE_INBOX: studio.inbox,
      KORVANE_CAMERA_AGENT: FAKE_AGENT, KORVANE_CONFIG_DIR: studio.config,
      STUDIO_FAKE_AGENT_PLAN: "@" + planPath, HOME: studio.home,
      XDG_DATA_HOME: path.join(studio.home, "data"),
      XDG_CONFIG_HOME: path.join(studio.home, "config"),
      XDG_CACHE_HOME: path.join(studio.home, "cache"),
      PYTHONDONTWRITEBYTECODE: "1", LANG: "C.UTF-8", ...env,
    };
    studio.launch = {python, argv0, environment};
    await studio.spawn();
    return studio;
  }

  async spawn() {
    const {python, argv0, environment} = this.launch;
    const stderrBefore = this.stderr.length;
    this.process = spawn(python, [SERVER_SCRIPT], {
      argv0, env: environment, cwd: path.dirname(SERVER_SCRIPT),
      stdio: ["ignore", "ignore", "pipe"],
    });
    this.exited = new Promise((resolve) => this.process.on("exit", resolve));
    this.process.stderr.setEncoding("utf8");
    this.process.stderr.on("data", (text) => { this.stderr += text; });
    const match = await waitUntil(
        () => /listening on http:\/\/127\.0\.0\.1:(\d+)\//.exec(this.stderr.slice(stderrBefore)) ||
              this.process.exitCode !== null,
        "the studio server to listen");
    if (match === true) throw new Error("the studio server ended:\n" + this.stderr);
    this.port = Number(match[1]);
    this.url = `http://127.0.0.1:${this.port}/`;
  }

  // Ends the server with `signal` (SIGKILL: as a crash) and starts it again on the same port,
  // inbox, settings and data, so that an open page finds it again.
  async restart(signal = "SIGTERM") {
    this.process.kill(signal);
    await this.exited;
    this.launch.environment = {...this.launch.environment, KORVANE_HTTP_PORT: String(this.port)};
    await this.spawn();
  }

  trigger(name) {
    return path.join(this.root, "go-" + name);
  }

  go(name) {
    fs.writeFileSync(this.trigger(name), "");
  }

  dayFolder() {
    return path.join(this.inbox, today());
  }

  async api(method, route, body) {
    const response = await fetch(new URL(route, this.url), {
      method, body: body === undefined ? undefined : JSON.stringify(body),
      headers: {"X-Korvane-Studio": "1", "Content-Type": "application/json"},
    });
    const value = await response.json().catch(() => null);
    if (!response.ok) throw new Error(`${method} ${route}: ${response.status} ${JSON.stringify(value)}`);
    return value;
  }

  // What the server wrote on standard error that is a fault in normal use: a traceback, or a
  // line about a request that timed out.
  faults() {
    return this.stderr.split("\n").filter((line) => /Traceback|timed out|TimeoutError/.test(line));
  }

  async stop() {
    const faults = this.faults();
    if (this.process.exitCode === null && this.process.signalCode === null) {
      this.process.kill("SIGTERM");
      const ended = await Promise.race([this.exited.then(() => true), sleep(10000)]);
      if (!ended) this.process.kill("SIGKILL");
      await this.exited;
    }
    fs.rmSync(this.root, {recursive: true, force: true});
    if (faults.length) throw new Error("the studio server wrote faults:\n" + this.stderr);
  }
}

export async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "korvane-page-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: VIEWPORTS.desktop,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           "--lang=en-US"],
  });
  for (const page of context.pages()) await page.close();
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, {recursive: true, force: true});
    },
  };
}

// Opens the studio page; every console error, page error and failed request lands in
// `problems`, unless a pattern of `expected` (RegExps, matched against "<kind> <text>") takes it.
// assertQuiet() (called by closePage) fails the test if any landed.
export async function openPage(browser, studio, {viewport = VIEWPORTS.desktop, expected = []} = {}) {
  const page = await browser.context.newPage();
  await page.setViewportSize(viewport);
  const problems = [];
  const note = (text) => {
    if (!expected.some((pattern) => pattern.test(text))) problems.push(text);
  };
  page.on("console", (message) => {
    if (message.type() !== "error") return;
    // A failed load is also a response below: expected there, it is expected here.
    const failedLoad = /^Failed to load resource: the server responded with a status of (\d+)/.exec(message.text());
    const url = message.location()?.url || "";
    if (failedLoad && ["GET", "POST"].some((method) => expected.some((pattern) =>
        pattern.test(`response ${failedLoad[1]} ${method} ${url}`)))) return;
    note("console " + message.text() + " " + url);
  });
  page.on("pageerror", (error) => note("pageerror " + error.message));
  page.on("requestfailed", (request) => {
    const failure = request.failure()?.errorText || "";
    // A tile taken out of the page calls its image's load off; the page's own close ends
    // its event stream: neither is a fault.
    if (failure === "net::ERR_ABORTED" && ["image", "eventsource"].includes(request.resourceType())) return;
    note(`requestfailed ${request.method()} ${request.url()} ${failure}`);
  });
  page.on("response", (response) => {
    if (response.status() >= 400) {
      note(`response ${response.status()} ${response.request().method()} ${response.url()}`);
    }
  });
  page.problems = problems;
  page.expectProblem = (pattern) => expected.push(pattern);
  await page.goto(studio.url);
  await page.waitForFunction(() => /files?$|photos?$/.test(document.getElementById("count").textContent));
  return page;
}

export function assertQuiet(page) {
  if (page.problems.length) {
    throw new Error("the page reported problems:\n  " + page.problems.join("\n  "));
  }
}

export async function closePage(page) {
  await sleep(200);  // a request that fails late still counts
  const problems = [...page.problems];
  await page.close();
  if (problems.length) throw new Error("the page reported problems:\n  " + problems.join("\n  "));
}

// axe-core over the page as it is now: the violations of impact critical or serious (all of
// them are returned in `all`, for the report).
export async function axe(page) {
  if (!await page.evaluate(() => typeof window.axe === "object")) {
    await page.evaluate(AXE_SOURCE);
  }
  const result = await page.evaluate(async () => {
    const report = await window.axe.run(document, {resultTypes: ["violations"]});
    return report.violations.map((v) => ({
      id: v.id, impact: v.impact,
      nodes: v.nodes.map((n) => n.target.join(" ") + (n.failureSummary ? ": " + n.failureSummary.split("\n").slice(1, 2).join("") : "")),
    }));
  });
  const grave = result.filter((v) => v.impact === "critical" || v.impact === "serious");
  return {grave, all: result};
}

export function describeViolations(violations) {
  return violations.map((v) => `${v.impact} ${v.id}: ${v.nodes.join("; ")}`).join("\n");
}

export async function screenshot(page, name) {
  fs.mkdirSync(SCREENSHOTS, {recursive: true});
  const file = path.join(SCREENSHOTS, name + ".png");
  await page.screenshot({path: file});
  return file;
}

// A real FTP client: curl, as a camera's transmitter would send a photo.
export function curlFtp(args) {
  const result = spawnSync("curl", ["-sS", "--max-time", "30", ...args], {encoding: "utf8"});
  return {status: result.status, stderr: result.stderr, stdout: result.stdout};
}

// Files for a drop: read here, made into File objects in the page.
export function filesForDrop(names) {
  return names.map((name) => ({
    name, type: name.endsWith(".JPG") ? "image/jpeg" : "",
    bytes: Array.from(fs.readFileSync(photoPath(name))),
  }));
}

export async function dropFiles(page, selector, files) {
  await page.evaluate(({selector, files}) => {
    const transfer = new DataTransfer();
    for (const file of files) {
      transfer.items.add(new File([new Uint8Array(file.bytes)], file.name, {type: file.type}));
    }
    const target = document.querySelector(selector);
    for (const type of ["dragenter", "dragover", "drop"]) {
      target.dispatchEvent(new DragEvent(type, {bubbles: true, cancelable: true, dataTransfer: transfer}));
    }
  }, {selector, files});
}

// The picture desk through the uploads panel: a "picks only" destination on `rclone serve sftp`
// (loopback) embedding a caption template, added with the form; 40 photos land, 10 are picked by
// keyboard in the gallery and 2 of them unpicked before they were sent: exactly the 8 arrive,
// captioned (read back with exiftool); the delivery report lists them.
import assert from "node:assert/strict";
import {spawn, spawnSync} from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import {after, before, describe, test} from "node:test";
import {Studio, axe, closePage, describeViolations, freePort, launchBrowser, openPage,
        photoPath, screenshot, testPhotos, today, waitUntil} from "./studio.mjs";

const COUNT = 40;
const NAMES = Array.from({length: COUNT}, (_, i) => `DSC_${String(i + 1).padStart(4, "0")}.JPG`);
const PASSWORD = "desk-page-test";
let browser;

function answers(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, "127.0.0.1", () => { socket.end(); resolve(true); });
    socket.on("error", () => resolve(false));
  });
}

before(async () => {
  testPhotos();
  browser = await launchBrowser();
});
after(async () => { await browser?.close(); });

describe("delivery", () => {
  let studio, sftp, served;
  before(async () => {
    const root = fs.mkdtempSync(path.join(testPhotos().folder, "served-"));
    served = root;
    const port = await freePort();
    sftp = spawn("rclone", ["serve", "sftp", root, "--addr", `127.0.0.1:${port}`,
                            "--user", "studio", "--pass", PASSWORD, "--log-level", "ERROR"],
                 {stdio: "ignore"});
    await waitUntil(() => answers(port), "rclone serve sftp");
    const obscured = spawnSync("rclone", ["obscure", PASSWORD], {encoding: "utf8"}).stdout.trim();
    const config = path.join(root + "-rclone.conf");
    fs.writeFileSync(config, `[desk]\ntype = sftp\nhost = 127.0.0.1\nport = ${port}\n` +
                             `user = studio\npass = ${obscured}\n`);
    studio = await Studio.start({
      plan: [{wait_for: "TRIGGER:shoot"},
             ...NAMES.map((name) => ({shoot: name, camera: "Nikon Z 6", from: photoPath("DSC_0001.JPG")}))],
      env: {RCLONE_CONFIG: config},
    });
  });
  after(async () => {
    await studio?.stop();
    sftp?.kill();
  });

  test("40 land, 10 picked by keyboard, 2 unpicked before sending: the 8 arrive captioned", async () => {
    await studio.api("POST", "/api/desk/shortcuts", {shortcuts: {jd: "Jane Doe"}});
    await studio.api("POST", "/api/desk/templates",
                     {name: "Match", fields: {creator: "=jd", credit: "Korvane Agency",
                                              headline: "{camera}, frame {seq:2}"}});
    const page = await openPage(browser, studio);
    await page.getByRole("button", {name: "Add a destination…"}).click();
    const form = page.locator(".upload-form");
    await form.locator("select").first().selectOption("rclone");
    await waitUntil(async () => (await form.locator("select").nth(1).inputValue()) === "desk",
                    "the remote listed");
    await form.getByPlaceholder("name shown here (optional)").fill("Picture desk");
    await waitUntil(async () => (await form.getByLabel("Caption template", {exact: true}).locator("option").count()) === 2,
                    "the templates listed");
    await form.getByLabel("Caption template", {exact: true}).selectOption({label: "Match"});
    await form.getByLabel("Takes", {exact: true}).selectOption("picks");
    const {grave: graveForm} = await axe(page);
    assert.deepEqual(graveForm, [], describeViolations(graveForm));
    await form.getByRole("button", {name: "Add", exact: true}).click();
    const card = page.locator(".upload-destinations li", {hasText: "Picture desk"});
    await card.waitFor();
    assert.match(await card.innerText(), /captioned · picks only/);
    await card.getByRole("button", {name: "Pause"}).click();
    await card.getByRole("button", {name: "Resume"}).waitFor();

    studio.go("shoot");
    await waitUntil(async () => (await page.locator("#gallery li[data-id]").count()) === COUNT,
                    "the 40 tiles", 60000);
    // Tab into the gallery, then pick every fourth photo with P, moving with the arrow keys.
    await page.locator("body").focus();
    let focused = null;
    for (let presses = 0; presses < 60 && !focused; presses++) {
      await page.keyboard.press("Tab");
      focused = await page.evaluate(() => document.activeElement?.closest("#gallery li")?.title || null);
    }
    assert.ok(focused, "Tab reaches the gallery");
    const picked = [];
    for (let index = 0; index < COUNT; index++) {
      const name = await page.evaluate(() => document.activeElement.closest("#gallery li").title);
      if (index % 4 === 0) {
        await page.keyboard.press("p");
        picked.push(name);
      }
      if (index < COUNT - 1) await page.keyboard.press("ArrowRight");
    }
    // Back to the last two picked, and U on each.
    for (let steps = 0; steps < 3; steps++) await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("u");
    for (let steps = 0; steps < 4; steps++) await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("u");
    const kept = picked.slice(0, 8);
    await waitUntil(async () => {
      const answer = await studio.api("GET", `/api/marks?day=${today()}&flag=pick`);
      return answer.marks.map((m) => m.name).sort().join() === [...kept].sort().join();
    }, "the server to hold the 8 picks");

    await card.getByRole("button", {name: "Resume"}).click();
    const folder = path.join(served, today());
    await waitUntil(() => fs.existsSync(folder) && fs.readdirSync(folder).length >= 8,
                    "the 8 copies on the SFTP server", 60000);
    await waitUntil(async () => (await studio.api("GET", "/api/uploads")).destinations[0].waiting === 0,
                    "nothing waiting");
    assert.deepEqual(fs.readdirSync(folder).sort(), [...kept].sort());
    const {grave: graveSent} = await axe(page);
    assert.deepEqual(graveSent, [], describeViolations(graveSent));
    for (const name of kept) {
      const read = JSON.parse(spawnSync("exiftool", ["-j", "-G1", path.join(folder, name)],
                                        {encoding: "utf8"}).stdout)[0];
      assert.equal(read["XMP-dc:Creator"], "Jane Doe", name);
      assert.equal(read["IPTC:Credit"], "Korvane Agency", name);
      assert.equal(read["XMP-xmp:Rating"], 0, name);
    }

    // Three stars on a photo already sent: its badge says so, and Send again sends a new copy
    // beside the first, which stays.
    const rated = kept[0];
    await page.locator(`#gallery li[title='${rated}'] .open`).focus();
    await page.keyboard.press("3");
    const again = page.locator(`#gallery li[title='${rated}'] .upload-state .send-again`);
    await again.waitFor();
    assert.match(await page.locator(`#gallery li[title='${rated}'] .upload-state`).getAttribute("title"),
                 /sent before the caption changed/);
    await again.click();
    const second = path.join(folder, rated.replace(".JPG", "-1.JPG"));
    await waitUntil(() => fs.existsSync(second), "the second copy", 60000);
    await again.waitFor({state: "detached"});
    const first = JSON.parse(spawnSync("exiftool", ["-j", "-G1", path.join(folder, rated)],
                                       {encoding: "utf8"}).stdout)[0];
    const newer = JSON.parse(spawnSync("exiftool", ["-j", "-G1", second], {encoding: "utf8"}).stdout)[0];
    assert.equal(first["XMP-xmp:Rating"], 0);
    assert.equal(newer["XMP-xmp:Rating"], 3);

    await card.getByRole("button", {name: "Delivery report"}).click();
    const report = page.getByRole("dialog", {name: "Delivery report"});
    await waitUntil(async () => (await report.locator("tbody tr").count()) === 8, "the report's 8 rows");
    assert.match(await report.innerText(), /8 sent/);
    assert.match(await report.getByRole("link", {name: "Download CSV"}).getAttribute("href"),
                 /format=csv/);
    const {grave} = await axe(page);
    assert.deepEqual(grave, [], describeViolations(grave));
    await screenshot(page, "delivery-report-1400x880");
    await page.keyboard.press("Escape");
    await closePage(page);
  });
});

// Imports (by the chooser and by drop), the uploads panel with a real folder destination, the
// page by keyboard, the sidebar of a long day, and the words the page uses.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {after, before, describe, test} from "node:test";
import {VIEWPORTS, Studio, axe, closePage, describeViolations, dropFiles, filesForDrop,
        launchBrowser, openPage, photoPath, screenshot, testPhotos, today,
        waitUntil} from "./studio.mjs";

let browser;
before(async () => {
  testPhotos();
  browser = await launchBrowser();
});
after(async () => { await browser?.close(); });

async function tiles(page) {
  return page.$$eval("#gallery li[data-id]", (items) => items.map((li) => li.title).sort());
}

describe("imports", () => {
  let studio;
  before(async () => { studio = await Studio.start(); });
  after(async () => { await studio?.stop(); });

  test("by the chooser and by a drop; a file that is no photo and the same photo twice are said", async () => {
    const page = await openPage(browser, studio, {expected: [
      /response 415 GET .*\/api\/import-check\?name=notes\.txt/,
    ]});
    await page.locator("#import").setInputFiles([photoPath("DSC_0001.JPG"), photoPath("notes.txt")]);
    const status = page.locator("#imports");
    await waitUntil(async () => /^Imported 1 photo\. Not imported: notes\.txt: not a photo/.test(
        await status.innerText()), "the import's outcome");
    await page.locator("#gallery li[title='DSC_0001.JPG']").waitFor();

    await dropFiles(page, "#gallery-pane", filesForDrop(["DSC_0002.JPG", "DSC_0003.JPG"]));
    await waitUntil(async () => /^Imported 2 photos\.$/.test(await status.innerText()),
                    "the drop's outcome: " + await status.innerText());
    assert.deepEqual(await tiles(page), ["DSC_0001.JPG", "DSC_0002.JPG", "DSC_0003.JPG"]);

    // The same photo again, under another name: noticed, and not stored twice.
    await dropFiles(page, "#gallery-pane", [{...filesForDrop(["DSC_0001.JPG"])[0], name: "COPY.JPG"}]);
    await waitUntil(async () => /COPY\.JPG is already in today's folder as DSC_0001\.JPG/.test(
        await status.innerText()), "the duplicate noticed: " + await status.innerText());
    assert.deepEqual(fs.readdirSync(studio.dayFolder()).filter((n) => !n.startsWith(".")).sort(),
                     ["DSC_0001.JPG", "DSC_0002.JPG", "DSC_0003.JPG"]);
    // Announced to assistive technology.
    assert.equal(await status.getAttribute("role"), "status");
    await closePage(page);
  });
});

describe("a folder dropped from the file manager", () => {
  let studio;
  let folder;
  before(async () => {
    studio = await Studio.start();
    // A shoot's folder as a file manager drags it: photos in it and in a subfolder.
    folder = fs.mkdtempSync(path.join(os.tmpdir(), "korvane-page-folder-"));
    fs.mkdirSync(path.join(folder, "card", "100NIKON"), {recursive: true});
    fs.copyFileSync(photoPath("DSC_0001.JPG"), path.join(folder, "card", "DSC_0001.JPG"));
    fs.copyFileSync(photoPath("DSC_0002.JPG"), path.join(folder, "card", "100NIKON", "DSC_0002.JPG"));
  });
  after(async () => {
    await studio?.stop();
    fs.rmSync(folder, {recursive: true, force: true});
  });

  test("imports every photo inside it", async () => {
    const page = await openPage(browser, studio);
    // Chromium's own drag from the desktop (through the DevTools protocol), not a made-up event:
    // the page gets the folder as the browser hands it over.
    const session = await page.context().newCDPSession(page);
    const box = await page.locator("#gallery-pane").boundingBox();
    const at = {x: box.x + box.width / 2, y: box.y + box.height / 2};
    const data = {items: [], files: [path.join(folder, "card")], dragOperationsMask: 1};
    for (const type of ["dragEnter", "dragOver", "drop"]) {
      await session.send("Input.dispatchDragEvent", {type, ...at, data});
    }
    const status = page.locator("#imports");
    await waitUntil(async () => /^Imported 2 photos\.$/.test(await status.innerText()),
                    "the drop's outcome: " + await status.innerText());
    assert.deepEqual(await tiles(page), ["DSC_0001.JPG", "DSC_0002.JPG"]);
    await closePage(page);
  });
});

describe("uploads to a folder", () => {
  let studio;
  let drive;
  before(async () => {
    drive = fs.mkdtempSync(path.join(os.tmpdir(), "korvane-page-drive-"));
    studio = await Studio.start({plan: [
      {wait_for: "TRIGGER:first"},
      {shoot: "DSC_0001.JPG", camera: "Nikon Z 6", from: photoPath("DSC_0001.JPG")},
      {wait_for: "TRIGGER:second"},
      {shoot: "DSC_0002.JPG", camera: "Nikon Z 6", from: photoPath("DSC_0002.JPG")},
    ]});
  });
  after(async () => {
    await studio?.stop();
    fs.rmSync(drive, {recursive: true, force: true});
  });

  test("add, a refused folder, copies checked, pause, resume, remove — by keyboard where it counts", async () => {
    const page = await openPage(browser, studio, {expected: [
      /response 400 POST .*\/api\/uploads\/destinations$/,
    ]});
    const add = page.getByRole("button", {name: "Add a destination…"});
    await add.focus();
    await page.keyboard.press("Enter");
    // Focus goes into the form, not to the page's body.
    assert.equal(await page.evaluate(() => document.activeElement.closest("form")?.className),
                 "upload-form");
    // Escape closes it and gives focus back.
    await page.keyboard.press("Escape");
    await page.locator(".upload-form").waitFor({state: "hidden"});
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Add a destination…");

    await add.click();
    await page.getByLabel("Folder", {exact: true}).fill(path.join(drive, "missing"));
    await page.getByLabel("Name", {exact: true}).fill("Backup drive");
    await page.getByRole("button", {name: "Add", exact: true}).click();
    const error = page.locator(".upload-form [role=alert]");
    await waitUntil(async () => (await error.innerText()).length > 0, "the form's error");
    const {grave} = await axe(page);
    assert.deepEqual(grave, [], describeViolations(grave));
    await screenshot(page, "uploads-form-error-1400x880");

    await page.getByLabel("Folder", {exact: true}).fill(drive);
    await page.getByRole("button", {name: "Add", exact: true}).click();
    const card = page.locator(".upload-destinations li", {hasText: "Backup drive"});
    await card.waitFor();
    studio.go("first");
    const copied = path.join(drive, today(), "DSC_0001.JPG");
    await waitUntil(() => fs.existsSync(copied), "the copy on the drive");
    assert.deepEqual(fs.readFileSync(copied), fs.readFileSync(photoPath("DSC_0001.JPG")));
    await page.locator("#gallery li[title='DSC_0001.JPG'] .upload-state.copied").waitFor();

    await card.getByRole("button", {name: "Pause"}).click();
    await card.getByRole("button", {name: "Resume"}).waitFor();
    studio.go("second");
    await page.locator("#gallery li[title='DSC_0002.JPG'] .upload-state.waiting").waitFor();
    assert.equal(fs.existsSync(path.join(drive, today(), "DSC_0002.JPG")), false);
    // The gallery by its copies: what is still to be sent, and what has its checked copy.
    const copies = page.getByLabel("Copies", {exact: true});
    await copies.selectOption({label: "Not sent yet"});
    await waitUntil(async () => (await tiles(page)).join() === "DSC_0002.JPG", "the photo not sent yet");
    await copies.selectOption({label: "Sent and checked"});
    await waitUntil(async () => (await tiles(page)).join() === "DSC_0001.JPG", "the photo sent");
    assert.match(await page.locator("#count").textContent(), /^1 of 2 photos$/);
    await card.getByRole("button", {name: "Resume"}).click();
    await waitUntil(() => fs.existsSync(path.join(drive, today(), "DSC_0002.JPG")), "the second copy");
    // The filter follows the copies as they are made.
    await waitUntil(async () => (await tiles(page)).join() === "DSC_0001.JPG,DSC_0002.JPG",
                    "both photos sent: " + (await tiles(page)).join());
    await copies.selectOption({label: "All"});
    const {grave: graveCopied} = await axe(page);
    assert.deepEqual(graveCopied, [], describeViolations(graveCopied));
    await screenshot(page, "uploads-copied-1400x880");

    page.once("dialog", (dialog) => dialog.accept());
    await card.getByRole("button", {name: "Remove"}).click();
    await card.waitFor({state: "detached"});
    const log = await page.locator("#log").innerText();
    assert.match(log, /Uploads: added Backup drive/);
    assert.match(log, /Uploads: removed Backup drive/);
    await closePage(page);
  });
});

describe("the page by keyboard", () => {
  let studio;
  before(async () => {
    studio = await Studio.start({plan: Array.from({length: 30}, (_, i) => (
      {shoot: `IMG_${String(i + 1).padStart(4, "0")}.JPG`, camera: "Nikon Z 6",
       from: photoPath("DSC_0003.JPG")}))});
  });
  after(async () => { await studio?.stop(); });

  test("Tab reaches every control with a visible focus ring, and axe finds nothing of weight", async () => {
    const page = await openPage(browser, studio, {viewport: VIEWPORTS.laptop});
    await waitUntil(async () => (await page.locator("#count").textContent()) === "30 photos", "30 photos");
    const reached = [];
    await page.locator("body").focus();
    for (let presses = 0; presses < 60; presses++) {
      await page.keyboard.press("Tab");
      const focused = await page.evaluate(() => {
        const node = document.activeElement;
        const style = getComputedStyle(node);
        const ring = style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 2 ||
            style.boxShadow !== "none";
        const label = node.getAttribute("aria-label") || node.labels?.[0]?.textContent ||
            node.textContent;
        return {id: node.id, label: (label || "").trim().slice(0, 40), ring, tag: node.tagName};
      });
      if (focused.tag === "BODY") break;
      reached.push(focused);
    }
    const labels = reached.map((r) => r.label);
    for (const wanted of ["Include RAW files", "Import photos…", "Receive photos over FTP",
                          "Add a destination…"]) {
      assert.ok(labels.some((l) => l.includes(wanted)), `Tab never reached ${wanted}: ${labels.join(" | ")}`);
    }
    assert.ok(reached.some((r) => r.id === "gallery-pane" || /IMG_/.test(r.label)), "Tab never reached the gallery");
    const ringless = reached.filter((r) => !r.ring);
    assert.deepEqual(ringless, [], "controls without a visible focus ring");

    const {grave, all} = await axe(page);
    assert.deepEqual(grave, [], describeViolations(grave));
    assert.deepEqual(all.filter((v) => v.id === "region"), [], describeViolations(all));
    await closePage(page);
  });
});

describe("a long day", () => {
  let studio;
  before(async () => {
    studio = await Studio.start({plan: Array.from({length: 60}, (_, i) => (
      {shoot: `IMG_${String(i + 1).padStart(4, "0")}.JPG`, camera: "Nikon Z 6"}))});
  });
  after(async () => { await studio?.stop(); });

  test("60 downloads leave the FTP and Uploads panels in reach at each size", async () => {
    for (const [name, viewport] of Object.entries(VIEWPORTS)) {
      const page = await openPage(browser, studio, {viewport});
      await waitUntil(async () => (await page.locator("#count").textContent()) === "60 photos", "60 photos");
      for (const title of ["FTP cameras", "Uploads"]) {
        const heading = page.getByRole("heading", {name: title});
        const top = await heading.evaluate((node) => node.getBoundingClientRect().top +
            node.closest(".side").scrollTop);
        assert.ok(top < viewport.height * 1.5, `${title} is ${Math.round(top)} px down at ${name}`);
      }
      const {grave} = await axe(page);
      assert.deepEqual(grave, [], describeViolations(grave));
      await screenshot(page, `long-day-${name}-${viewport.width}x${viewport.height}`);
      // The downloads fold away by their title, and come back.
      const toggle = page.getByRole("button", {name: "Downloads"});
      await toggle.click();
      assert.equal(await toggle.getAttribute("aria-expanded"), "false");
      assert.equal(await page.locator("#downloads").isVisible(), false);
      await toggle.click();
      assert.equal(await page.locator("#downloads").isVisible(), true);
      await closePage(page);
    }
  });
});

describe("words", () => {
  let studio;
  before(async () => { studio = await Studio.start(); });
  after(async () => { await studio?.stop(); });

  test("the RAW switch's notice names no program and ends with one stop", async () => {
    const page = await openPage(browser, studio);
    await page.getByLabel("Include RAW files").check();
    const notice = page.locator("#problems li.notice");
    await notice.waitFor();
    const text = await notice.innerText();
    assert.doesNotMatch(text, /camera-agent/);
    assert.doesNotMatch(text, /…\./);
    assert.doesNotMatch(await page.locator("#cameras, #downloads, #problems").allInnerTexts().then((t) => t.join("\n")),
                        /camera-agent/);
    await page.getByLabel("Include RAW files").uncheck();
    await closePage(page);
  });

  test("the page has an icon", async () => {
    const page = await openPage(browser, studio);
    const icon = await page.$eval("link[rel=icon]", (link) => link.href);
    const response = await page.request.get(icon);
    assert.equal(response.status(), 200);
    await closePage(page);
  });
});

describe("a camera that sent one photo", () => {
  let studio;
  before(async () => {
    studio = await Studio.start({plan: [{shoot: "DSC_0001.JPG", camera: "Nikon Z 6"}]});
  });
  after(async () => { await studio?.stop(); });

  test("one photo is one photo", async () => {
    const page = await openPage(browser, studio);
    await waitUntil(async () => (await page.locator("#count").textContent()) === "1 photo", "1 photo");
    const camera = page.locator(".upload-cameras li", {hasText: "Nikon Z 6"});
    await camera.waitFor();
    const text = await camera.innerText();
    assert.doesNotMatch(text, /1 photos/);
    assert.match(text, /its photo has no verified second copy yet; keep the card/);
    await closePage(page);
  });
});

// The live view as a photographer sees it: a camera appears, its photos download, the gallery
// fills, the large view opens (by mouse and by keyboard) — in Chromium, against the real server
// and the stand-in camera agent.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {after, before, describe, test} from "node:test";
import {VIEWPORTS, Studio, axe, closePage, describeViolations, launchBrowser, openPage,
        photoPath, screenshot, testPhotos, waitUntil} from "./studio.mjs";

const CAMERA = "Nikon Z 6";
let browser;

before(async () => {
  testPhotos();
  browser = await launchBrowser();
});
after(async () => { await browser?.close(); });

async function tileNames(page) {
  return page.$$eval("#gallery li[data-id]", (tiles) =>
    tiles.sort((a, b) => a.position - b.position).map((li) => li.file.name));
}

async function thumbnailsDrawn(page) {
  return page.$$eval("#gallery li[data-id] img", (images) =>
    images.length > 0 && images.every((img) => img.complete && img.naturalWidth > 0));
}

describe("live view", () => {
  let studio;
  before(async () => {
    studio = await Studio.start({plan: [
      {emit: {event: "camera_connected", name: CAMERA}},
      {emit: {event: "session_opened", name: CAMERA}},
      {emit: {event: "camera_ready", name: CAMERA, existing_count: 12}},
      {wait_for: "TRIGGER:shoot"},
      {shoot: "DSC_0001.JPG", camera: CAMERA, from: photoPath("DSC_0001.JPG")},
      {shoot: "DSC_0002.JPG", camera: CAMERA, from: photoPath("DSC_0002.JPG")},
      {shoot: "DSC_0003.JPG", camera: CAMERA, from: photoPath("DSC_0003.JPG")},
    ]});
  });
  after(async () => { await studio?.stop(); });

  test("a camera appears, its photos download and fill the gallery, newest first", async () => {
    const page = await openPage(browser, studio);
    const card = page.locator("#cameras li", {hasText: CAMERA});
    await card.getByText("Ready, 12 files on the camera").waitFor();
    const {grave} = await axe(page);
    assert.deepEqual(grave, [], describeViolations(grave));
    await screenshot(page, "empty-day-camera-ready");

    studio.go("shoot");
    await waitUntil(async () => (await tileNames(page)).length === 3, "three tiles");
    assert.deepEqual(await tileNames(page), ["DSC_0003.JPG", "DSC_0002.JPG", "DSC_0001.JPG"]);
    await waitUntil(() => thumbnailsDrawn(page), "the thumbnails drawn");
    const rows = await page.locator("#downloads li").allInnerTexts();
    assert.equal(rows.length, 3);
    for (const row of rows) assert.match(row, new RegExp(`${CAMERA}: DSC_000\\d\\.JPG\\s+Saved as `));
    assert.match(await page.locator("#count").textContent(), /^3 photos$/);
    // Told to assistive technology, the burst in one sentence.
    await waitUntil(async () => /^3 photos arrived, the last DSC_0003\.JPG\.$/.test(
        await page.locator("#arrivals").textContent()), "the arrivals announced");
    assert.equal(await page.locator("#arrivals").getAttribute("role"), "status");
    // The portrait is drawn whole and upright: taller than wide, not cropped to the frame.
    const portrait = await page.$eval("#gallery li[title='DSC_0002.JPG'] img", (img) => {
      const box = img.getBoundingClientRect();
      return {natural: [img.naturalWidth, img.naturalHeight], fit: getComputedStyle(img).objectFit,
              box: [box.width, box.height]};
    });
    assert.ok(portrait.natural[1] > portrait.natural[0], JSON.stringify(portrait));
    assert.equal(portrait.fit, "contain");

    const {grave: graveAfter} = await axe(page);
    assert.deepEqual(graveAfter, [], describeViolations(graveAfter));
    for (const [name, viewport] of Object.entries(VIEWPORTS)) {
      await page.setViewportSize(viewport);
      await waitUntil(() => thumbnailsDrawn(page), "the thumbnails drawn at " + name);
      await screenshot(page, `live-${name}-${viewport.width}x${viewport.height}`);
    }
    await closePage(page);
  });

  test("the large view opens by mouse and by keyboard, moves between photos and closes back to its tile", async () => {
    const page = await openPage(browser, studio);
    await waitUntil(async () => (await tileNames(page)).length === 3, "three tiles");

    await page.locator("#gallery li[title='DSC_0003.JPG']").click();
    const viewer = page.getByRole("dialog");
    await viewer.waitFor();
    await page.waitForFunction(() => {
      const img = document.getElementById("viewer-image");
      return img.complete && img.naturalWidth > 0;
    });
    assert.match(await viewer.innerText(), /DSC_0003\.JPG/);
    const {grave} = await axe(page);
    assert.deepEqual(grave, [], describeViolations(grave));
    await screenshot(page, "large-view-1400x880");
    await page.keyboard.press("Escape");
    await viewer.waitFor({state: "hidden"});

    // By keyboard alone: Tab reaches the gallery, arrows move between tiles, Enter opens.
    await page.locator("body").focus();
    let reached = null;
    for (let presses = 0; presses < 40 && !reached; presses++) {
      await page.keyboard.press("Tab");
      reached = await page.evaluate(() => document.activeElement?.closest("#gallery li")?.title || null);
    }
    assert.equal(reached, "DSC_0003.JPG", "Tab never reached the gallery's first tile");
    const outline = await page.evaluate(() => {
      const style = getComputedStyle(document.activeElement);
      return style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 2;
    });
    assert.ok(outline, "the focused tile shows no focus ring");
    await page.keyboard.press("ArrowRight");
    assert.equal(await page.evaluate(() => document.activeElement.closest("#gallery li").title),
                 "DSC_0002.JPG");
    await page.keyboard.press("Enter");
    await viewer.waitFor();
    assert.match(await page.locator("#viewer-caption").innerText(), /DSC_0002\.JPG/);
    // The dialog keeps focus inside it.
    for (let presses = 0; presses < 6; presses++) {
      await page.keyboard.press("Tab");
      assert.ok(await page.evaluate(() => document.getElementById("viewer").contains(document.activeElement)),
                "Tab left the large view");
    }
    // Next and previous, by arrow keys.
    await page.keyboard.press("ArrowRight");
    await page.waitForFunction(() => /DSC_0001\.JPG/.test(document.getElementById("viewer-caption").textContent));
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("ArrowLeft");
    await page.waitForFunction(() => /DSC_0003\.JPG/.test(document.getElementById("viewer-caption").textContent));
    await page.keyboard.press("Escape");
    await viewer.waitFor({state: "hidden"});
    assert.equal(await page.evaluate(() => document.activeElement.closest("#gallery li")?.title),
                 "DSC_0003.JPG", "focus did not return to the photo's tile");
    await closePage(page);
  });
});

describe("a RAW file without a preview", () => {
  let studio;
  before(async () => {
    studio = await Studio.start({plan: [
      {shoot: "DSC_0004.NEF", camera: CAMERA, from: photoPath("DSC_0004.NEF")},
      {shoot: "DSC_0005.NEF", camera: CAMERA, from: photoPath("DSC_0005.NEF")},
    ]});
  });
  after(async () => { await studio?.stop(); });

  test("is a named tile and a named large view, asked for no preview it lacks, on every load", async () => {
    for (const viewport of [VIEWPORTS.desktop, VIEWPORTS.tablet]) {
      const page = await openPage(browser, studio, {viewport});
      await waitUntil(async () => (await tileNames(page)).length === 2, "two tiles");
      // The RAW with a preview shows it; the other is its name, with no image at all.
      await page.waitForFunction(() => {
        const img = document.querySelector("#gallery li[title='DSC_0004.NEF'] img");
        return img && img.complete && img.naturalWidth > 0;
      });
      const bare = page.locator("#gallery li[title='DSC_0005.NEF']");
      assert.equal(await bare.locator("img").count(), 0);
      assert.match(await bare.innerText(), /NEF/);
      const {grave: graveTiles} = await axe(page);
      assert.deepEqual(graveTiles, [], describeViolations(graveTiles));
      await bare.click();
      await page.getByRole("dialog").waitFor();
      await page.getByText("DSC_0005.NEF: no preview to show").waitFor();
      assert.equal(await page.locator("#viewer img:visible").count(), 0,
                   "a broken image beside the words");
      const {grave} = await axe(page);
      assert.deepEqual(grave, [], describeViolations(grave));
      await page.keyboard.press("Escape");
      await closePage(page);
    }
  });
});

describe("a contact sheet", () => {
  let studio;
  before(async () => {
    // Arrival order differs from capture order (DSC_000n was taken n minutes into the shoot).
    studio = await Studio.start({plan: [
      {shoot: "DSC_0004.NEF", camera: "Nikon Z 6", from: photoPath("DSC_0004.NEF")},
      {shoot: "DSC_0001.JPG", camera: "Nikon Z 6", from: photoPath("DSC_0001.JPG")},
      {shoot: "DSC_0003.JPG", camera: "Canon EOS R5", from: photoPath("DSC_0003.JPG")},
      {shoot: "DSC_0002.JPG", camera: "Nikon Z 6", from: photoPath("DSC_0002.JPG")},
    ]});
  });
  after(async () => { await studio?.stop(); });

  async function order(page) {
    return tileNames(page);
  }

  test("filters by camera, source and kind, sorts by capture time, changes tile size", async () => {
    const page = await openPage(browser, studio);
    await waitUntil(async () => (await order(page)).length === 4, "four tiles");
    assert.deepEqual(await order(page), ["DSC_0002.JPG", "DSC_0003.JPG", "DSC_0001.JPG", "DSC_0004.NEF"]);
    // Capture times are read as photos arrive.
    await page.waitForFunction(() => [...document.querySelectorAll("#gallery li")]
        .every((li) => li.file?.taken));
    await page.getByLabel("Sort", {exact: true}).selectOption("taken");
    await waitUntil(async () => (await order(page))[0] === "DSC_0004.NEF", "capture order");
    assert.deepEqual(await order(page), ["DSC_0004.NEF", "DSC_0003.JPG", "DSC_0002.JPG", "DSC_0001.JPG"]);
    await page.getByLabel("Camera", {exact: true}).selectOption("Canon EOS R5");
    await waitUntil(async () => (await order(page)).length === 1, "one camera's photos");
    assert.deepEqual(await order(page), ["DSC_0003.JPG"]);
    assert.equal(await page.locator("#count").textContent(), "1 of 4 photos");
    await page.getByLabel("Camera", {exact: true}).selectOption("");
    await page.getByLabel("Kind", {exact: true}).selectOption("raw");
    await waitUntil(async () => (await order(page)).join() === "DSC_0004.NEF", "the RAW file only");
    await page.getByLabel("Kind", {exact: true}).selectOption("");
    await page.getByLabel("From", {exact: true}).selectOption("ftp");
    await waitUntil(async () => (await order(page)).length === 0, "no photo came over FTP");
    await page.getByLabel("From", {exact: true}).selectOption("usb");
    await waitUntil(async () => (await order(page)).length === 4, "all four came from the camera");
    await page.getByLabel("From", {exact: true}).selectOption("");
    await page.getByLabel("Sort", {exact: true}).selectOption("arrival");

    const width = () => page.$eval("#gallery li[data-id]", (li) => li.getBoundingClientRect().width);
    const before = await width();
    await page.getByLabel("Size", {exact: true}).fill("340");
    await waitUntil(async () => (await width()) > before * 1.5, "larger tiles");
    await screenshot(page, "contact-sheet-large-tiles-1400x880");
    await page.getByLabel("Size", {exact: true}).fill("180");
    await closePage(page);
  });

  test("the large view tells the photo's EXIF and origin, zooms to 100 % and pans, and follows a swipe", async () => {
    const page = await openPage(browser, studio);
    await waitUntil(async () => (await order(page)).length === 4, "four tiles");
    await page.locator("#gallery li[title='DSC_0001.JPG']").click();
    const info = page.locator("#viewer-info");
    await waitUntil(async () => /NIKKOR/.test(await info.innerText()), "the photo's details");
    const text = await info.innerText();
    for (const wanted of [/Camera\s+NIKON Z 6/, /Lens\s+NIKKOR Z 24-70mm f\/4 S/,
                          /Exposure\s+1\/250 s, F5\.6, ISO 400, 50(\.0)? mm/, /Taken\s+\d{4}-\d\d-\d\d \d\d:\d\d:\d\d/,
                          /Came from\s+Nikon Z 6 \(USB\)/, /File\s+.*DSC_0001\.JPG/]) {
      assert.match(text, wanted);
    }
    await page.waitForFunction(() => document.getElementById("viewer-image").naturalWidth > 0);
    await page.getByRole("button", {name: "100 %"}).click();
    const stage = page.locator("#viewer-stage");
    const zoomed = await stage.evaluate((node) => ({
      zoomed: node.classList.contains("zoomed"),
      width: document.getElementById("viewer-image").getBoundingClientRect().width,
      scrollable: node.scrollWidth > node.clientWidth || node.scrollHeight > node.clientHeight,
    }));
    assert.deepEqual(zoomed, {zoomed: true, width: 1200, scrollable: true});
    await screenshot(page, "large-view-100-percent-1400x880");
    const box = await stage.boundingBox();
    const start = await stage.evaluate((node) => [node.scrollLeft, node.scrollTop]);
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2 - 80, box.y + box.height / 2 - 40, {steps: 5});
    await page.mouse.up();
    const panned = await stage.evaluate((node) => [node.scrollLeft, node.scrollTop]);
    assert.ok(panned[0] > start[0] || panned[1] > start[1], `not panned: ${start} -> ${panned}`);
    await page.getByRole("button", {name: "Fit"}).click();

    // A swipe to the left: the next photo (DSC_0004.NEF comes after DSC_0001.JPG).
    await page.mouse.move(box.x + box.width * 0.7, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.3, box.y + box.height / 2, {steps: 6});
    await page.mouse.up();
    await page.waitForFunction(() => /DSC_0004\.NEF/.test(document.getElementById("viewer-caption").textContent));
    await page.keyboard.press("Escape");
    await closePage(page);
  });

  test("an earlier day's folder can be shown, and today comes back live", async () => {
    const earlier = path.join(studio.inbox, "2020-02-03");
    fs.mkdirSync(earlier, {recursive: true});
    fs.copyFileSync(photoPath("DSC_0003.JPG"), path.join(earlier, "OLD_0001.JPG"));
    const page = await openPage(browser, studio);
    await waitUntil(async () => (await order(page)).length === 4, "four tiles");
    await page.getByLabel("Day", {exact: true}).focus();
    await waitUntil(async () => (await page.getByLabel("Day", {exact: true}).locator("option").count()) === 2, "two days");
    await page.getByLabel("Day", {exact: true}).selectOption("2020-02-03");
    await waitUntil(async () => (await order(page)).join() === "OLD_0001.JPG", "the earlier day");
    assert.match(await page.locator("#gallery-title").textContent(), /Day 2020-02-03 1 photo/);
    await page.getByLabel("Day", {exact: true}).selectOption({index: 0});
    await waitUntil(async () => (await order(page)).length === 4, "today again");
    assert.match(await page.locator("#gallery-title").textContent(), /^Today /);
    await closePage(page);
  });
});

describe("the large view by mouse", () => {
  let studio;
  before(async () => {
    studio = await Studio.start({plan: [
      {shoot: "DSC_0001.JPG", camera: CAMERA, from: photoPath("DSC_0001.JPG")}]});
  });
  after(async () => { await studio?.stop(); });

  test("a click on the photo zooms there, a click beside it closes", async () => {
    const page = await openPage(browser, studio);
    await page.locator("#gallery li[title='DSC_0001.JPG']").click();
    await page.waitForFunction(() => document.getElementById("viewer-image").naturalWidth > 0);
    const image = await page.locator("#viewer-image").boundingBox();
    await page.mouse.click(image.x + image.width * 0.8, image.y + image.height * 0.8);
    assert.ok(await page.locator("#viewer-stage.zoomed").count(), "a click on the photo did not zoom");
    // Zoomed where it was clicked: that part of the photo is in view (1200 px wide in a
    // stage narrower than that; its 800 px height fits).
    const scrolled = await page.locator("#viewer-stage").evaluate((node) => node.scrollLeft);
    assert.ok(scrolled > 0, `not zoomed where clicked: ${scrolled}`);
    await page.mouse.click(image.x + image.width / 2, image.y + image.height / 2);
    assert.equal(await page.locator("#viewer-stage.zoomed").count(), 0, "a second click did not fit it again");
    const stage = await page.locator("#viewer-stage").boundingBox();
    await page.mouse.click(stage.x + 5, stage.y + 5);
    await page.getByRole("dialog").waitFor({state: "hidden"});
    await closePage(page);
  });
});

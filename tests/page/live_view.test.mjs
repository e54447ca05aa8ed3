// The live view as a photographer sees it: a camera appears, its photos download, the gallery
// fills, the large view opens (by mouse and by keyboard) — in Chromium, against the real server
// and the stand-in camera agent.
import assert from "node:assert/strict";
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
    for (let load = 0; load < 2; load++) {
      const page = await openPage(browser, studio);
      await waitUntil(async () => (await tileNames(page)).length === 2, "two tiles");
      // The RAW with a preview shows it; the other is its name, with no image at all.
      await page.waitForFunction(() => {
        const img = document.querySelector("#gallery li[title='DSC_0004.NEF'] img");
        return img && img.complete && img.naturalWidth > 0;
      });
      const bare = page.locator("#gallery li[title='DSC_0005.NEF']");
      assert.equal(await bare.locator("img").count(), 0);
      assert.match(await bare.innerText(), /NEF/);
      await bare.click();
      await page.getByRole("dialog").waitFor();
      await page.getByText("DSC_0005.NEF: no preview to show").waitFor();
      assert.equal(await page.locator("#viewer img:visible").count(), 0,
                   "a broken image beside the words");
      await page.keyboard.press("Escape");
      await closePage(page);
    }
  });
});

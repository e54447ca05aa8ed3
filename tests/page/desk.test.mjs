// The picture desk's panel: a caption template typed by keyboard with a live preview on one of
// today's photos, refused with the field and the name, hostile text shown as text, the shortcut
// table, and what was saved still there after a reload.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {after, before, describe, test} from "node:test";
import {Studio, axe, closePage, describeViolations, launchBrowser, openPage, photoPath,
        screenshot, testPhotos, waitUntil} from "./studio.mjs";

let browser;
before(async () => {
  testPhotos();
  browser = await launchBrowser();
});
after(async () => { await browser?.close(); });

async function typeInto(page, label, text) {
  // Within the desk's panel: the large view has a headline of its own.
  await page.locator("section.panel:has(#desk-photo)").getByLabel(label, {exact: true}).focus();
  await page.keyboard.press("Control+A");
  await page.keyboard.press("Delete");
  await page.keyboard.type(text);
}

function shown(page, key) {
  return page.locator(`#desk-preview dd[data-key='${key}']`);
}

async function waitForText(locator, pattern, what) {
  await waitUntil(async () => pattern.test(await locator.textContent().catch(() => "")),
                  what + ": " + await locator.textContent().catch(() => "(none)"));
}

describe("caption templates", () => {
  let studio;
  before(async () => {
    studio = await Studio.start();
    fs.mkdirSync(studio.dayFolder(), {recursive: true});
    fs.copyFileSync(photoPath("DSC_0001.JPG"), path.join(studio.dayFolder(), "DSC_0001.JPG"));
  });
  after(async () => { await studio?.stop(); });

  test("typed with a live preview, refused with the field and the name, kept after a reload", async () => {
    const page = await openPage(browser, studio, {expected: [
      /response 400 POST .*\/api\/desk\/templates$/,
    ]});
    await page.locator("#desk-photo option[value='DSC_0001.JPG']").waitFor({state: "attached"});
    // Folded at first (it is set up once a shoot): opened by its heading.
    const heading = page.getByRole("button", {name: "Captions and credits"});
    assert.equal(await heading.getAttribute("aria-expanded"), "false");
    await heading.click();
    assert.equal(await heading.getAttribute("aria-expanded"), "true");

    await typeInto(page, "Template name", "Match day");
    await typeInto(page, "Headline", "{camera} at {time}, frame {seq:3}");
    await waitForText(shown(page, "headline"), /^NIKON Z 6 at \d\d:\d\d:\d\d, frame 001$/,
                      "the headline filled");

    // An unknown variable: said at once in the preview, and refused on saving.
    await typeInto(page, "City", "{town}");
    await waitForText(page.locator("#desk-preview-error"), /^City: unknown variable \{town\}/,
                      "the preview's refusal");
    await page.getByRole("button", {name: "Save template"}).click();
    await waitForText(page.locator("#desk-error"), /^City: unknown variable \{town\}/,
                      "the refusal on saving");

    // Text that looks like markup, turns direction or is not Latin stays text.
    const hostile = "<img src=x onerror=\"document.title='owned'\"> \u202eevil\u202c 😀 «шум»";
    await typeInto(page, "City", "Lyon");
    await typeInto(page, "Description", hostile);
    await waitForText(shown(page, "description"), /😀/, "the description shown");
    assert.equal(await shown(page, "description").textContent(), hostile);
    assert.equal(await page.locator("#desk-preview img").count(), 0);
    assert.notEqual(await page.title(), "owned");

    // A shortcut, saved in its table, then used.
    await typeInto(page, "Shortcuts, one a line: code = text", "jd = Jane Doe / Korvane Agency");
    await page.getByRole("button", {name: "Save shortcuts"}).click();
    await typeInto(page, "Creator", "=jd");
    await waitForText(shown(page, "creator"), /^Jane Doe \/ Korvane Agency$/, "the shortcut");

    await page.getByLabel("Use for this shoot").check();
    await page.getByRole("button", {name: "Save template"}).click();
    await waitForText(page.locator("#desk-status"), /^Saved “Match day” \(version 1\)\.$/,
                      "the template saved");
    assert.equal(await page.locator("#desk-error").textContent(), "");
    const {grave} = await axe(page);
    assert.deepEqual(grave, [], describeViolations(grave));
    await page.locator("#desk-preview").scrollIntoViewIfNeeded();
    await screenshot(page, "desk-template-1400x880");

    await page.reload();
    await page.locator("#desk-template option", {hasText: "Match day (in use)"})
        .waitFor({state: "attached"});
    // Still open: the choice to open it is remembered.
    const desk = page.locator("section.panel:has(#desk-photo)");
    assert.equal(await desk.getByLabel("Headline", {exact: true}).inputValue(),
                 "{camera} at {time}, frame {seq:3}");
    assert.equal(await desk.getByLabel("Description", {exact: true}).inputValue(), hostile);
    assert.ok(await page.getByLabel("Use for this shoot").isChecked());
    await waitForText(shown(page, "creator"), /^Jane Doe \/ Korvane Agency$/,
                      "the preview after the reload");
    const overview = await studio.api("GET", "/api/desk");
    assert.equal(overview.templates[0].fields.description, hostile);
    await closePage(page);
  });
});

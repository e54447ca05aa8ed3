// Stars, picks and rejects, and a photo's own headline and caption, as a photographer culls a
// shoot: by keyboard and by mouse, on the tiles and in the large view, in two windows at once,
// through a reload and a restart of the server, and with text nobody should trust.
import assert from "node:assert/strict";
import {after, before, describe, test} from "node:test";
import {VIEWPORTS, Studio, axe, closePage, describeViolations, launchBrowser, openPage,
        photoPath, screenshot, testPhotos, today, waitUntil} from "./studio.mjs";

const CAMERA = "Nikon Z 6";
const NAMES = ["DSC_0001.JPG", "DSC_0002.JPG", "DSC_0003.JPG", "DSC_0004.NEF"];
let browser;

before(async () => {
  testPhotos();
  browser = await launchBrowser();
});
after(async () => { await browser?.close(); });

async function startStudio() {
  return Studio.start({plan: NAMES.map((name) => ({shoot: name, camera: CAMERA, from: photoPath(name)}))});
}

async function openGallery(studio, options) {
  const page = await openPage(browser, studio, options);
  await waitUntil(async () => (await shownNames(page)).length === NAMES.length, "the four tiles");
  return page;
}

// The names of the tiles in the page, in their order.
async function shownNames(page) {
  return page.$$eval("#gallery li[data-id]", (tiles) =>
    tiles.sort((a, b) => a.position - b.position).map((li) => li.file.name));
}

// What a tile (or the large view) shows of its marks: the stars lit, the star buttons pressed,
// the flags pressed, and what the tile's name says to the ear.
async function shownMarks(page, where) {
  return page.$eval(where, (node) => {
    const group = node.matches(".marks") ? node : node.querySelector(".marks");
    const pressed = (selector) => [...group.querySelectorAll(selector)]
        .filter((b) => b.getAttribute("aria-pressed") === "true").map((b) => b.getAttribute("aria-label"));
    return {
      stars: group.querySelectorAll(".star.lit").length,
      pressed: [...pressed(".star"), ...pressed(".flag")].join(" "),
      said: node.querySelector(".open")?.textContent,
    };
  });
}

const tile = (name) => `#gallery li[title='${name}']`;

async function waitForMarks(page, where, stars, pressed) {
  await waitUntil(async () => {
    const marks = await shownMarks(page, where);
    return marks.stars === stars && marks.pressed === pressed;
  }, `${where} to show ${stars} stars and "${pressed}"`);
}

async function focusedTileName(page) {
  return page.evaluate(() => document.activeElement?.closest("#gallery li")?.title || null);
}

async function tabToGallery(page) {
  await page.locator("body").focus();
  for (let presses = 0; presses < 40; presses++) {
    await page.keyboard.press("Tab");
    const name = await focusedTileName(page);
    if (name) return name;
  }
  throw new Error("Tab never reached the gallery");
}

// The server's stars and flags of today's photos that have any.
async function serverMarks(studio) {
  const answer = await studio.api("GET", `/api/marks?day=${today()}`);
  return Object.fromEntries(answer.marks.filter((m) => m.rating || m.flag !== "none")
      .map((m) => [m.name, [m.rating, m.flag]]));
}

async function assertAxeClean(page, what) {
  const {grave} = await axe(page);
  assert.deepEqual(grave, [], what + ":\n" + describeViolations(grave));
}

describe("marks", () => {
  let studio;
  before(async () => { studio = await startStudio(); });
  after(async () => { await studio?.stop(); });

  test("set by keyboard on the tiles and in the large view, told aloud, and the same in a second window", async () => {
    const page = await openGallery(studio);
    const other = await openGallery(studio);
    assert.equal(await tabToGallery(page), "DSC_0004.NEF");
    // Keys on the focused tile: 1–5 stars, 0 none, P pick, X reject, U neither.
    await page.keyboard.press("3");
    await waitForMarks(page, tile("DSC_0004.NEF"), 3, "3 stars");
    await waitUntil(async () => await page.locator("#marks-status").textContent() === "DSC_0004.NEF: 3 stars",
                    "the rating told");
    await page.keyboard.press("p");
    await waitForMarks(page, tile("DSC_0004.NEF"), 3, "3 stars Pick");
    // P again keeps the pick; U takes it away.
    await page.keyboard.press("p");
    await page.keyboard.press("u");
    await waitForMarks(page, tile("DSC_0004.NEF"), 3, "3 stars");
    assert.equal(await page.locator("#marks-status").textContent(),
                 "DSC_0004.NEF: neither picked nor rejected");
    await page.keyboard.press("p");
    await page.keyboard.press("ArrowRight");
    assert.equal(await focusedTileName(page), "DSC_0003.JPG");
    await page.keyboard.press("x");
    await page.keyboard.press("1");
    await page.keyboard.press("0");
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("5");
    await page.keyboard.press("4");
    await waitForMarks(page, tile("DSC_0002.JPG"), 4, "4 stars");
    await waitForMarks(page, tile("DSC_0003.JPG"), 0, "Reject");
    await waitForMarks(page, tile("DSC_0004.NEF"), 3, "3 stars Pick");
    // The tile's name tells the marks to a screen reader.
    assert.match((await shownMarks(page, tile("DSC_0004.NEF"))).said, /DSC_0004\.NEF, from Nikon Z 6, 3 stars, picked$/);
    // The other window agrees without a reload.
    for (const [name, stars, pressed] of [["DSC_0004.NEF", 3, "3 stars Pick"], ["DSC_0003.JPG", 0, "Reject"],
                                          ["DSC_0002.JPG", 4, "4 stars"], ["DSC_0001.JPG", 0, ""]]) {
      await waitForMarks(other, tile(name), stars, pressed);
    }
    await assertAxeClean(page, "the gallery with marks");

    // Space opens the large view; its keys mark the photo shown.
    await page.keyboard.press(" ");
    const viewer = page.getByRole("dialog");
    await viewer.waitFor();
    assert.match(await page.locator("#viewer-caption").innerText(), /^DSC_0002\.JPG/);
    await waitForMarks(page, "#viewer-marks", 4, "4 stars");
    await page.keyboard.press("2");
    await page.keyboard.press("p");
    await waitForMarks(page, "#viewer-marks", 2, "2 stars Pick");
    await waitUntil(async () => await page.locator("#viewer-marks-status").textContent() === "DSC_0002.JPG: picked",
                    "the pick told in the large view");
    await page.keyboard.press("ArrowRight");
    await page.waitForFunction(() => /^DSC_0001\.JPG/.test(document.getElementById("viewer-caption").textContent));
    await page.keyboard.press("5");
    await waitForMarks(page, "#viewer-marks", 5, "5 stars");
    await assertAxeClean(page, "the large view with marks");
    await page.keyboard.press("Escape");
    await viewer.waitFor({state: "hidden"});
    assert.equal(await focusedTileName(page), "DSC_0001.JPG");
    await page.keyboard.press("Enter");
    await viewer.waitFor();
    await page.keyboard.press("Escape");
    await waitForMarks(other, tile("DSC_0001.JPG"), 5, "5 stars");
    await waitForMarks(other, tile("DSC_0002.JPG"), 2, "2 stars Pick");
    assert.deepEqual(await serverMarks(studio), {
      "DSC_0004.NEF": [3, "pick"], "DSC_0003.JPG": [0, "reject"], "DSC_0002.JPG": [2, "pick"],
      "DSC_0001.JPG": [5, "none"]});
    await closePage(other);
    await closePage(page);
  });

  test("the filter shows picks, rejects, unrated and at least N stars, and follows marks as they change", async () => {
    const page = await openGallery(studio);
    await studio.api("POST", `/api/marks/${today()}/DSC_0001.JPG`, {rating: 5, flag: "none"});
    await studio.api("POST", `/api/marks/${today()}/DSC_0002.JPG`, {rating: 2, flag: "pick"});
    await studio.api("POST", `/api/marks/${today()}/DSC_0003.JPG`, {rating: 0, flag: "reject"});
    await studio.api("POST", `/api/marks/${today()}/DSC_0004.NEF`, {rating: 3, flag: "pick"});
    const marks = page.getByLabel("Marks", {exact: true});
    const expectShown = async (names) => waitUntil(async () =>
      (await shownNames(page)).join() === names.join(), "the tiles " + names.join() +
      ", not " + (await shownNames(page)).join());
    for (const [choice, names] of [
      ["pick", ["DSC_0004.NEF", "DSC_0002.JPG"]],
      ["reject", ["DSC_0003.JPG"]],
      ["unrated", ["DSC_0003.JPG"]],
      ["3", ["DSC_0004.NEF", "DSC_0001.JPG"]],
      ["5", ["DSC_0001.JPG"]],
      ["1", ["DSC_0004.NEF", "DSC_0002.JPG", "DSC_0001.JPG"]],
    ]) {
      await marks.selectOption(choice);
      await expectShown(names);
    }
    assert.equal(await page.locator("#count").textContent(), "3 of 4 photos");
    // Picks only: rejecting the focused one takes it out, and the focus stays in its place.
    await marks.selectOption("pick");
    await expectShown(["DSC_0004.NEF", "DSC_0002.JPG"]);
    await assertAxeClean(page, "the gallery filtered to picks");
    await page.locator(tile("DSC_0004.NEF")).locator(".open").focus();
    await page.keyboard.press("x");
    await expectShown(["DSC_0002.JPG"]);
    await waitUntil(async () => await focusedTileName(page) === "DSC_0002.JPG", "the focus on the next pick");
    // A photo picked elsewhere comes in.
    await studio.api("POST", `/api/marks/${today()}/DSC_0001.JPG`, {flag: "pick"});
    await expectShown(["DSC_0002.JPG", "DSC_0001.JPG"]);
    await marks.selectOption("");
    await expectShown(["DSC_0004.NEF", "DSC_0003.JPG", "DSC_0002.JPG", "DSC_0001.JPG"]);
    await closePage(page);
  });

  test("set by mouse on a tile without opening it, and in the large view", async () => {
    const page = await openGallery(studio);
    for (const name of NAMES) {
      await studio.api("POST", `/api/marks/${today()}/${name}`, {rating: 0, flag: "none"});
      await waitForMarks(page, tile(name), 0, "");
    }
    const card = page.locator(tile("DSC_0003.JPG")).getByRole("group", {name: "Marks of DSC_0003.JPG"});
    await card.getByRole("button", {name: "2 stars", exact: true}).click();
    await waitForMarks(page, tile("DSC_0003.JPG"), 2, "2 stars");
    assert.ok(await page.locator("#viewer").isHidden(), "a star opened the large view");
    // The lit star again clears the stars; a pressed Pick unpicks; Reject then rejects.
    await card.getByRole("button", {name: "2 stars", exact: true}).click();
    await waitForMarks(page, tile("DSC_0003.JPG"), 0, "");
    await card.getByRole("button", {name: "Pick", exact: true}).click();
    await waitForMarks(page, tile("DSC_0003.JPG"), 0, "Pick");
    await card.getByRole("button", {name: "Pick", exact: true}).click();
    await waitForMarks(page, tile("DSC_0003.JPG"), 0, "");
    await card.getByRole("button", {name: "Reject", exact: true}).click();
    await card.getByRole("button", {name: "4 stars", exact: true}).click();
    await waitForMarks(page, tile("DSC_0003.JPG"), 4, "4 stars Reject");

    await page.locator(tile("DSC_0001.JPG")).locator(".frame").click();
    await page.getByRole("dialog").waitFor();
    const bar = page.locator("#viewer-marks");
    await bar.getByRole("button", {name: "5 stars", exact: true}).click();
    await bar.getByRole("button", {name: "Pick", exact: true}).click();
    await waitForMarks(page, "#viewer-marks", 5, "5 stars Pick");
    await page.getByRole("button", {name: "Close"}).click();
    await waitForMarks(page, tile("DSC_0001.JPG"), 5, "5 stars Pick");
    assert.deepEqual(await serverMarks(studio), {
      "DSC_0001.JPG": [5, "pick"], "DSC_0003.JPG": [4, "reject"]});
    await page.waitForFunction(() => [...document.querySelectorAll("#gallery li[data-id] img")]
        .every((img) => img.complete && img.naturalWidth > 0));
    for (const size of ["desktop", "tablet"]) {
      const viewport = VIEWPORTS[size];
      await page.setViewportSize(viewport);
      await page.waitForFunction(() => [...document.querySelectorAll("#gallery li[data-id] img")]
          .every((img) => img.complete && img.naturalWidth > 0));
      await assertAxeClean(page, "the gallery with marks at " + size);
      await screenshot(page, `marks-gallery-${size}-${viewport.width}x${viewport.height}`);
    }
    await closePage(page);
  });
});

describe("a photo's own headline and caption", () => {
  let studio;
  before(async () => { studio = await startStudio(); });
  after(async () => { await studio?.stop(); });

  // Each shown as the text it is: no markup made, no script run, no direction or line lost.
  const HOSTILE = [
    ["quotes and markup", `She said "no" — it's <script>window.pwned = 1</script><img src=x onerror="window.pwned = 2">`],
    ["right to left", "\u05e2\u05d1\u05e8\u05d9\u05ea \u0648\u0627\u0644\u0639\u0631\u0628\u064a\u0629 \u202eevil.jpg\u202c mixed"],
    ["emoji", "📷 Goal! 🏳️‍🌈 👍🏽 ⚽"],
    ["lines", "First line\nSecond line\n\n\tindented, {{job}} $(id) %s"],
  ];

  test("written in the large view by keyboard, kept exactly, and hostile text shown as text", async () => {
    const page = await openGallery(studio);
    const other = await openGallery(studio);
    assert.equal(await tabToGallery(page), "DSC_0004.NEF");
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("Enter");
    await page.getByRole("dialog").waitFor();
    await page.locator("#viewer").getByLabel("Headline", {exact: true}).focus();
    // Keys that mark a photo are the text's while typing.
    await page.keyboard.type("Px 3-0 win");
    await page.locator("#viewer").getByLabel("Caption", {exact: true}).focus();
    await page.keyboard.type("Lions 3, Tigers 0.");
    await page.keyboard.press("Enter");
    await page.keyboard.type("Second line: P, X, U, 1-5.");
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({state: "hidden"});
    const address = `/api/marks/${today()}/DSC_0003.JPG`;
    await waitUntil(async () => (await studio.api("GET", address)).caption !== "", "the caption saved");
    const saved = await studio.api("GET", address);
    assert.deepEqual([saved.headline, saved.caption, saved.rating, saved.flag],
                     ["Px 3-0 win", "Lions 3, Tigers 0.\nSecond line: P, X, U, 1-5.", 0, "none"]);

    // Text from elsewhere (another window, a script) into the second window's large view.
    await other.locator(tile("DSC_0001.JPG")).locator(".frame").click();
    await other.getByRole("dialog").waitFor();
    const scripts = await other.evaluate(() => document.scripts.length);
    for (const [what, text] of HOSTILE) {
      await studio.api("POST", `/api/marks/${today()}/DSC_0001.JPG`, {caption: text, headline: what + " " + text.split("\n")[0]});
      await waitUntil(async () => await other.locator("#viewer-caption-text").inputValue() === text,
                      `the ${what} caption shown as it is`);
      assert.equal(await other.locator("#viewer-headline").inputValue(), what + " " + text.split("\n")[0]);
      assert.deepEqual(await other.evaluate(() => [document.scripts.length, window.pwned,
                                                   document.querySelectorAll("#viewer img").length]),
                       [scripts, undefined, 1], what);
    }
    await assertAxeClean(other, "the large view with a caption");
    await screenshot(other, "marks-large-view-caption-1400x880");

    // What is being typed is not overwritten by a push, and is saved by the button.
    await other.locator("#viewer").getByLabel("Headline", {exact: true}).fill("Typed here");
    await studio.api("POST", `/api/marks/${today()}/DSC_0001.JPG`, {rating: 4});
    await waitForMarks(other, "#viewer-marks", 4, "4 stars");
    assert.equal(await other.locator("#viewer").getByLabel("Headline", {exact: true}).inputValue(), "Typed here");
    await other.getByRole("button", {name: "Save headline and caption"}).click();
    await other.getByText("Saved the headline and caption of DSC_0001.JPG.").waitFor();
    assert.equal((await studio.api("GET", `/api/marks/${today()}/DSC_0001.JPG`)).headline, "Typed here");

    // Too long a caption is refused with the reason, and kept in the form to be shortened.
    other.expectProblem(/response 400 POST .*\/api\/marks\//);
    const long = "é".repeat(40000);
    await other.locator("#viewer").getByLabel("Caption", {exact: true}).fill(long);
    await other.getByRole("button", {name: "Save headline and caption"}).click();
    await other.getByText(/were not saved: the caption is 80,000 bytes long; at most 65,536 bytes \(64 KB\) are kept/).waitFor();
    assert.equal(await other.locator("#viewer").getByLabel("Caption", {exact: true}).inputValue(), long);
    await assertAxeClean(other, "the large view with a refusal");
    await closePage(other);
    await closePage(page);
  });
});

describe("marks through a reload and a restart", () => {
  let studio;
  before(async () => { studio = await startStudio(); });
  after(async () => { await studio?.stop(); });

  test("stay after a reload, a stop and a crash of the server", async () => {
    const page = await openGallery(studio);
    assert.equal(await tabToGallery(page), "DSC_0004.NEF");
    await page.keyboard.press("4");
    await page.keyboard.press("p");
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("x");
    await waitForMarks(page, tile("DSC_0004.NEF"), 4, "4 stars Pick");
    await waitForMarks(page, tile("DSC_0003.JPG"), 0, "Reject");
    await page.reload();
    await waitUntil(async () => (await shownNames(page)).length === NAMES.length, "the tiles again");
    await waitForMarks(page, tile("DSC_0004.NEF"), 4, "4 stars Pick");

    for (const signal of ["SIGTERM", "SIGKILL"]) {
      // While the server is away the page's event stream fails and comes back by itself.
      page.expectProblem(/requestfailed GET .*\/events/);
      page.expectProblem(/console Failed to load resource: net::ERR_CONNECTION_REFUSED/);
      await studio.restart(signal);
      await waitUntil(async () => !/Reconnecting/.test(await page.locator("#agent").textContent()),
                      "the page back on the server after " + signal);
      await waitForMarks(page, tile("DSC_0004.NEF"), 4, "4 stars Pick");
      await waitForMarks(page, tile("DSC_0003.JPG"), 0, "Reject");
      // And the next mark is taken.
      await page.locator(tile("DSC_0002.JPG")).locator(".open").focus();
      await page.keyboard.press(signal === "SIGTERM" ? "2" : "3");
      await waitForMarks(page, tile("DSC_0002.JPG"), signal === "SIGTERM" ? 2 : 3,
                         signal === "SIGTERM" ? "2 stars" : "3 stars");
    }
    assert.deepEqual(await serverMarks(studio), {
      "DSC_0004.NEF": [4, "pick"], "DSC_0003.JPG": [0, "reject"], "DSC_0002.JPG": [3, "none"]});
    await closePage(page);
  });
});

// Drives headless Chromium over the studio page for bench/page_bench.py, which passes one JSON
// argument ({url, emptyUrl, control, live, oldest, speed, passes}) and reads one JSON report from
// standard output. Everything measured in the page is injected from here.
import fs from "node:fs";
import path from "node:path";
import {createRequire} from "node:module";

const require = createRequire(import.meta.url);
const {chromium} = require("playwright-core");
const options = JSON.parse(process.argv[2]);
const log = (...args) => console.error(...args);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Runs in the page before its own scripts: notes, for each watched photo, when its tile was
// put in, when its thumbnail loaded, and when it was decoded and painted (the first task after
// the animation frame that follows the decode, i.e. after that frame's paint).
function instrument(watched) {
  const bench = {tiles: {}};
  window.__bench = bench;
  const seen = new WeakSet();
  function follow(img) {
    const li = img.closest("li");
    if (!li || !watched.includes(li.title) || seen.has(img)) return;
    seen.add(img);
    const note = {inserted: Date.now()};
    bench.tiles[li.title] = note;
    const drawn = () => {
      note.loaded = Date.now();
      img.decode().catch(() => {}).then(() => {
        note.decoded = Date.now();
        requestAnimationFrame(() => setTimeout(() => {
          note.painted = Date.now();
          note.width = img.naturalWidth;
        }, 0));
      });
    };
    if (img.complete && img.naturalWidth) drawn();
    else img.addEventListener("load", drawn, {once: true});
  }
  new MutationObserver((records) => {
    for (const record of records) {
      for (const node of record.addedNodes) {
        if (node.nodeType !== 1) continue;
        if (node.tagName === "IMG") follow(node);
        else for (const img of node.querySelectorAll?.("img") || []) follow(img);
      }
    }
  }).observe(document, {childList: true, subtree: true});
}

// Scrolls the gallery pane from its top to its bottom at `speed` px/s, following its growth as
// older photos are paged in, and counts frames and long tasks meanwhile.
async function scrollGallery({speed, oldest}) {
  const pane = document.getElementById("gallery-pane");
  const gallery = document.getElementById("gallery");
  pane.scrollTop = 0;
  await new Promise((resolve) => setTimeout(resolve, 500));
  const longTasks = [];
  const observer = new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) longTasks.push(entry.duration);
  });
  observer.observe({type: "longtask"});
  const frames = [];
  const heap = [];  // [ms, tiles in the page, used JS heap MiB], every second
  let lastHeap = 0;
  const start = performance.now();
  await new Promise((resolve) => {
    function frame(now) {
      frames.push(now);
      const bottom = pane.scrollHeight - pane.clientHeight;
      pane.scrollTop = Math.min(bottom, (now - start) * speed / 1000);
      if (now - lastHeap > 1000 && performance.memory) {
        lastHeap = now;
        heap.push([Math.round(now - start), gallery.children.length,
                   Math.round(performance.memory.usedJSHeapSize / 1048576)]);
      }
      const end = gallery.querySelector(`li[title="${oldest}"]`) !== null;
      if ((end && pane.scrollTop >= bottom - 1) || now - start > 600000) resolve();
      else requestAnimationFrame(frame);
    }
    requestAnimationFrame(frame);
  });
  // Once it stops: how long until every thumbnail in view is drawn.
  const stopped = performance.now();
  const view = pane.getBoundingClientRect();
  const pending = () => [...gallery.querySelectorAll("img")].filter((img) => {
    const box = img.getBoundingClientRect();
    return box.bottom > view.top && box.top < view.bottom && !(img.complete && img.naturalWidth);
  }).length;
  while (pending() && performance.now() - stopped < 60000) {
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  const viewDrawnMs = Math.round(performance.now() - stopped);
  const stillPending = pending();
  await new Promise((resolve) => setTimeout(resolve, 300));
  observer.disconnect();
  const seconds = (frames[frames.length - 1] - frames[0]) / 1000;
  const gaps = frames.slice(1).map((t, i) => t - frames[i]);
  gaps.sort((a, b) => a - b);
  // Frames per second in each whole second of the scroll; the worst one.
  const perSecond = [];
  for (const t of frames) {
    const index = Math.floor((t - frames[0]) / 1000);
    perSecond[index] = (perSecond[index] || 0) + 1;
  }
  const whole = perSecond.slice(0, Math.floor(seconds));
  return {
    seconds: +seconds.toFixed(1),
    scrolled_px: pane.scrollTop,
    tiles: gallery.querySelectorAll("li[title]").length,
    images_in_dom: gallery.querySelectorAll("img").length,
    images_with_src: gallery.querySelectorAll("img[src]").length,
    ms_after_stop_until_view_drawn: viewDrawnMs,
    thumbnails_in_view_not_drawn: stillPending,
    frames: frames.length,
    fps: +(frames.length / seconds).toFixed(1),
    worst_second_fps: whole.length ? Math.min(...whole) : null,
    frame_ms_median: +gaps[Math.floor(gaps.length / 2)].toFixed(1),
    frame_ms_p95: +gaps[Math.floor(gaps.length * 0.95)].toFixed(1),
    frame_ms_max: +gaps[gaps.length - 1].toFixed(1),
    frames_over_50ms: gaps.filter((gap) => gap > 50).length,
    long_tasks: longTasks.length,
    long_task_ms_total: Math.round(longTasks.reduce((a, b) => a + b, 0)),
    long_task_ms_max: Math.round(Math.max(0, ...longTasks)),
    heap_mib_every_10s: heap.filter((sample, index) => index % 10 === 0),
  };
}

// PSS of the browser's renderer processes, and of its whole process tree, in MiB.
function processMemory(browserPid) {
  const parents = new Map();
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const parent = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!parents.has(parent)) parents.set(parent, []);
      parents.get(parent).push(Number(entry));
    } catch { /* gone */ }
  }
  let tree = 0;
  let renderers = 0;
  const todo = [browserPid];
  while (todo.length) {
    const pid = todo.pop();
    todo.push(...(parents.get(pid) || []));
    try {
      const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
      const pss = Number(/^Pss:\s+(\d+)/m.exec(rollup)[1]) / 1024;
      tree += pss;
      if (fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("--type=renderer")) {
        renderers += pss;
      }
    } catch { /* gone */ }
  }
  return {renderer_pss_mib: Math.round(renderers), browser_tree_pss_mib: Math.round(tree)};
}

async function memory(page, browserPid) {
  const session = await page.context().newCDPSession(page);
  await session.send("HeapProfiler.enable");
  await session.send("HeapProfiler.collectGarbage");
  await sleep(1000);
  const heap = await session.send("Runtime.getHeapUsage");
  const dom = await page.evaluate(() => ({
    elements: document.getElementsByTagName("*").length,
    images: document.images.length,
  }));
  await session.detach();
  return {js_heap_used_mib: +(heap.usedSize / 1048576).toFixed(1), ...dom,
          ...processMemory(browserPid)};
}

function downloadedTimes() {
  const times = {};
  const file = path.join(options.control, "downloaded.jsonl");
  if (!fs.existsSync(file)) return times;
  for (const line of fs.readFileSync(file, "utf8").split("\n")) {
    if (line) {
      const [name, when] = JSON.parse(line);
      times[name] = when * 1000;
    }
  }
  return times;
}

async function openStudio(browser, url) {
  const context = await browser.newContext({viewport: {width: 1400, height: 900}});
  const page = await context.newPage();
  await page.addInitScript(instrument, options.live);
  await page.goto(url);
  await page.waitForFunction(() => /photos?$/.test(document.getElementById("count").textContent));
  return page;
}

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--enable-precise-memory-info"],
});
// playwright-core does not hand out the browser's pid: it is the chromium child of this node.
const browserPid = (() => {
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const parent = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (parent === process.pid && fs.readlinkSync(`/proc/${entry}/exe`).includes("chrom")) {
        return Number(entry);
      }
    } catch { /* gone */ }
  }
  return null;
})();
const report = {};
try {
  // The empty studio page, for comparison.
  const empty = await openStudio(browser, options.emptyUrl);
  await sleep(3000);
  report["empty page"] = await memory(empty, browserPid);
  await empty.context().close();
  log("empty page", JSON.stringify(report["empty page"]));

  // The full day: first the live photos, one at a time, with the gallery at its top.
  const page = await openStudio(browser, options.url);
  await sleep(3000);
  report["full day page, opened"] = await memory(page, browserPid);
  const latency = {};
  for (const [number, name] of options.live.entries()) {
    fs.writeFileSync(path.join(options.control, `go-${number}`), "");
    const deadline = Date.now() + 30000;
    let note;
    while (Date.now() < deadline) {
      note = await page.evaluate((n) => window.__bench.tiles[n], name);
      if (note && note.painted) break;
      await sleep(20);
    }
    const written = downloadedTimes()[name];
    latency[name] = note && note.painted && written ? {
      line_to_tile_ms: note.inserted - written,
      line_to_loaded_ms: note.loaded - written,
      line_to_painted_ms: note.painted - written,
      thumbnail_px: note.width,
    } : {missing: note || null};
    log(name, JSON.stringify(latency[name]));
    await sleep(1500);
  }
  report["line to thumbnail painted"] = latency;
  await page.screenshot({path: path.join(options.control, "live.png")});

  // Then the whole gallery, top to bottom, on a page opened afresh.
  await page.context().close();
  const fresh = await openStudio(browser, options.url);
  await sleep(3000);
  report["full day page, before scrolling"] = await memory(fresh, browserPid);
  // The renderer's memory every 5 s while the gallery scrolls: does it grow with every photo?
  // Further passes (from the top again) go over photos already seen.
  for (let pass = 1; pass <= (options.passes || 1); pass++) {
    const began = Date.now();
    const samples = [];
    const sampler = setInterval(() => {
      samples.push([Math.round((Date.now() - began) / 1000),
                    processMemory(browserPid).renderer_pss_mib]);
    }, 5000);
    const label = pass === 1 ? "scroll" : `scroll, pass ${pass}`;
    report[label] = await fresh.evaluate(scrollGallery,
                                         {speed: options.speed, oldest: options.oldest});
    clearInterval(sampler);
    report[label]["renderer_pss_mib_every_5s"] = samples;
    log(label, JSON.stringify(report[label]));
  }
  await sleep(2000);
  await fresh.screenshot({path: path.join(options.control, "scrolled.png")});
  report["full day page, after scrolling"] = await memory(fresh, browserPid);
  // What of that the browser gives back when memory is short (its caches of images and tiles).
  const session = await fresh.context().newCDPSession(fresh);
  await session.send("Memory.simulatePressureNotification", {level: "critical"});
  await session.detach();
  await sleep(3000);
  report["full day page, after scrolling and a memory pressure signal"] =
      await memory(fresh, browserPid);
  await fresh.context().close();
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(report));

"use strict";
// The studio page. Everything from the server is put in with textContent: camera and file names
// are outside input and never become markup.
//
// /events sends one "snapshot" and then changes; each kind of change updates only its own row
// or tile. The gallery holds tiles only for the photos in and near view (see below), and older
// photos are fetched a page at a time as the gallery is scrolled towards them.

const $ = (id) => document.getElementById(id);

function item(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// What other parts of the studio use to plug into the page (see studio/__init__.py).
const studio = {
  handlers: new Map(),
  on(name, fn) {
    if (!this.handlers.has(name)) {
      this.handlers.set(name, []);
      if (this.events) this.events.addEventListener(name, (e) => this.dispatch(name, e.data));
    }
    this.handlers.get(name).push(fn);
  },
  dispatch(name, data) {
    const value = JSON.parse(data);
    for (const fn of this.handlers.get(name) || []) fn(value);
  },
  addPanel(title) {
    const section = item("section", "panel");
    section.append(item("h2", "", title));
    const body = item("div", "panel-body");
    section.append(body);
    $("panels").append(section);
    return body;
  },
  async post(url, body) {
    return post(url, JSON.stringify(body), "application/json");
  },
};
window.studio = studio;

// Cameras, download rows, problems and the log, each a keyed list of rows.
const cameras = new Map();
const downloads = new Map();
const problems = new Map();

function placeholder(list, text) {
  if (!list.querySelector("li:not(.empty)")) {
    if (!list.querySelector(".empty")) list.append(item("li", "empty", text));
  } else {
    list.querySelector(".empty")?.remove();
  }
}

function showAgent(agent) {
  const node = $("agent");
  node.textContent = agent.text;
  node.className = "agent " + agent.state;
}

function showCamera(camera) {
  let li = cameras.get(camera.name);
  if (!li) {
    li = item("li");
    cameras.set(camera.name, li);
  }
  li.replaceChildren(item("span", "name", camera.name), item("span", camera.state, camera.text));
  $("cameras").prepend(li);  // the newest to change comes first
  placeholder($("cameras"), "No camera yet: plug one in over USB.");
}

function showDownload(row) {
  let li = downloads.get(row.id);
  const list = $("downloads");
  if (!li) {
    li = item("li");
    downloads.set(row.id, li);
    list.prepend(li);
    while (downloads.size > 100) {
      const [oldest, node] = downloads.entries().next().value;
      node.remove();
      downloads.delete(oldest);
    }
  }
  li.replaceChildren(item("div", "", row.camera + ": " + row.filename),
                     item("div", row.state, row.text));
  placeholder(list, "Nothing downloaded yet.");
}

function showProblem(problem) {
  let li = problems.get(problem.key);
  if (problem.text === null) {
    li?.remove();
    problems.delete(problem.key);
    return;
  }
  if (!li) {
    li = item("li");
    problems.set(problem.key, li);
    $("problems").append(li);
  }
  li.className = problem.kind;
  li.replaceChildren();
  if (problem.kind === "notice") {
    const close = item("button", "", "Dismiss");
    close.addEventListener("click", () => {
      li.remove();
      studio.post("/api/dismiss", {key: problem.key}).catch(() => {});
    });
    li.append(close);
  }
  li.append(document.createTextNode(problem.text));
}

function showLog(entry) {
  const list = $("log");
  list.prepend(item("li", entry.kind, entry.time + "  " + entry.text));
  while (list.childElementCount > 200) list.lastElementChild.remove();
}

function showState(state) {
  showAgent(state.agent);
  $("raw").checked = state.include_raw;
  cameras.clear();
  $("cameras").replaceChildren();
  for (const camera of state.cameras) showCamera(camera);
  placeholder($("cameras"), "No camera yet: plug one in over USB.");
  downloads.clear();
  $("downloads").replaceChildren();
  for (const row of state.downloads) showDownload(row);
  placeholder($("downloads"), "Nothing downloaded yet.");
  problems.clear();
  $("problems").replaceChildren();
  for (const problem of state.problems) showProblem(problem);
  $("log").replaceChildren();
  for (const entry of state.log) showLog(entry);
}

// The gallery: the day's photos, newest first, in a grid of equal tiles. Only the tiles in and
// near view exist in the page (a day holds thousands): the list is as tall as the whole day,
// and each tile is placed at its slot; scrolling adds the tiles that come near and removes the
// ones that go far, so the page's work and memory stay those of a few screens.
const TILE_MIN_WIDTH = 180;
const TILE_GAP = 12;
const CAPTION_HEIGHT = 30;  // .gallery .caption and the tile's border, see studio.css
const NEAR = 1.0;  // how many screens above and below the view have their tiles ready

const photos = [];  // the loaded part of the day, newest first
const byId = new Map();  // photo id -> file, for what is in `photos`
const tiles = new Map();  // photo id -> li, only for the tiles in the page
const arriving = new Set();  // ids of photos that have just come in, shown as new
let galleryDay = null;
let galleryLoad = 0;  // bumped whenever the gallery starts over, so stale page loads stop
let photoCount = 0;  // the whole day's, loaded or not
let grid = {columns: 1, width: TILE_MIN_WIDTH, height: 0};

function showCount() {
  $("count").textContent = photoCount === 1 ? "1 file" : photoCount + " files";
}

function fillTile(li, file) {
  li.title = file.name;
  li.dataset.id = file.id;
  const frame = item("div", "frame");
  const ext = file.name.includes(".") ? file.name.split(".").pop().toUpperCase() : "FILE";
  const img = item("img");
  img.decoding = "async";
  img.alt = file.name;
  img.addEventListener("error", () => {
    // No thumbnail (no preview maker for this Python): the browser draws what it can itself,
    // the rest is a named tile.
    if (file.kind === "image" && img.src.indexOf(file.thumbnail) >= 0) {
      img.src = file.url;
    } else {
      frame.replaceChildren(ext);
    }
  });
  img.src = file.thumbnail;
  frame.append(img);
  li.replaceChildren(frame, item("div", "caption", file.name));
  li.file = file;
}

// A tile that goes: its thumbnail's load is called off (else a quick scroll through thousands
// leaves the screen it stops at waiting behind the thumbnails of all it passed) and its image let
// go.
function dropTile(id, li) {
  const img = li.querySelector("img");
  if (img) img.removeAttribute("src");
  li.remove();
  tiles.delete(id);
}

function measureGrid() {
  const width = $("gallery").clientWidth;
  const columns = Math.max(1, Math.floor((width + TILE_GAP) / (TILE_MIN_WIDTH + TILE_GAP)));
  const tileWidth = Math.max(1, (width - TILE_GAP * (columns - 1)) / columns);
  grid = {columns, width: tileWidth, height: Math.round(tileWidth * 2 / 3) + CAPTION_HEIGHT};
}

// Puts in the tiles of the slots in and near view, each at its slot, and takes out the others.
// Tiles that stay keep their elements (and their loaded thumbnails).
function renderGallery() {
  const list = $("gallery");
  const pane = $("gallery-pane");
  // Read the layout before anything is written, so that this costs no layout of its own.
  const top = pane.scrollTop - list.offsetTop;
  const margin = pane.clientHeight * NEAR;
  const rowHeight = grid.height + TILE_GAP;
  const rows = Math.ceil(photoCount / grid.columns);
  const height = rows ? rows * rowHeight - TILE_GAP + "px" : "";
  if (list.style.height !== height) list.style.height = height;
  const firstRow = Math.max(0, Math.floor((top - margin) / rowHeight));
  const lastRow = Math.min(rows - 1, Math.floor((top + pane.clientHeight + margin) / rowHeight));
  const first = firstRow * grid.columns;
  const last = Math.min(photos.length, (lastRow + 1) * grid.columns) - 1;
  const wanted = new Set();
  for (let index = first; index <= last; index++) wanted.add(photos[index].id);
  for (const [id, li] of tiles) {
    if (!wanted.has(id)) dropTile(id, li);
  }
  const fragment = document.createDocumentFragment();
  for (let index = first; index <= last; index++) {
    const file = photos[index];
    let li = tiles.get(file.id);
    if (!li) {
      li = item("li");
      fillTile(li, file);
      if (arriving.has(file.id)) li.classList.add("new");
      tiles.set(file.id, li);
      fragment.append(li);
    }
    // Only tiles that moved, or a grid that changed, are touched.
    if (li.slot !== index || li.grid !== grid) {
      const x = (index % grid.columns) * (grid.width + TILE_GAP);
      const y = Math.floor(index / grid.columns) * rowHeight;
      li.style.transform = `translate(${x}px, ${y}px)`;
      li.style.width = grid.width + "px";
      li.style.height = grid.height + "px";
      li.slot = index;
      li.grid = grid;
    }
  }
  list.append(fragment);
  // Older photos are fetched as the view comes near the end of what is loaded.
  if (olderBefore !== null && (lastRow + 1) * grid.columns >= photos.length - grid.columns) {
    loadOlder(galleryLoad);
  }
}

let renderQueued = false;
function renderSoon() {
  if (renderQueued) return;
  renderQueued = true;
  requestAnimationFrame(() => {
    renderQueued = false;
    renderGallery();
  });
}

let olderBefore = null;
let olderLoading = false;

function addLoaded(files) {
  for (const file of files) {
    if (byId.has(file.id)) continue;
    byId.set(file.id, file);
    photos.push(file);
  }
}

function startGallery(gallery) {
  galleryLoad += 1;
  galleryDay = gallery.day;
  $("day").textContent = gallery.day;
  $("folder").textContent = gallery.folder;
  photoCount = gallery.count;
  showCount();
  photos.length = 0;
  byId.clear();
  tiles.clear();
  arriving.clear();
  addLoaded(gallery.files);
  const list = $("gallery");
  list.replaceChildren();
  if (!gallery.files.length) list.append(item("li", "empty", "No photos in today's folder yet."));
  olderBefore = gallery.more && gallery.files.length ? gallery.files[gallery.files.length - 1].id
                                                    : null;
  olderLoading = false;
  measureGrid();
  renderGallery();
}

async function loadOlder(load) {
  if (olderLoading || olderBefore === null) return;
  olderLoading = true;
  try {
    const response = await fetch("/api/gallery?limit=500&before=" + olderBefore);
    if (!response.ok || load !== galleryLoad) return;
    const page = await response.json();
    if (page.day !== galleryDay) return;
    addLoaded(page.files);
    olderBefore = page.more && page.files.length ? page.files[page.files.length - 1].id : null;
  } finally {
    if (load === galleryLoad) olderLoading = false;
  }
  // The view may already be further down than this page reaches: go on from there.
  if (load === galleryLoad) renderGallery();
}

function showPhoto(file) {
  if (byId.has(file.id)) {
    const index = photos.findIndex((photo) => photo.id === file.id);
    photos[index] = file;
    byId.set(file.id, file);
    const existing = tiles.get(file.id);
    if (existing) fillTile(existing, file);
    return;
  }
  $("gallery").querySelector(".empty")?.remove();
  // Newest first: the new tile is put in and the others move along a slot, as they are.
  byId.set(file.id, file);
  photos.unshift(file);
  arriving.add(file.id);
  setTimeout(() => arriving.delete(file.id), 1000);
  photoCount += 1;
  showCount();
  renderGallery();
}

function removePhoto(change) {
  if (!byId.has(change.id)) return;
  photos.splice(photos.findIndex((photo) => photo.id === change.id), 1);
  byId.delete(change.id);
  const li = tiles.get(change.id);
  if (li) dropTile(change.id, li);
  photoCount -= 1;
  showCount();
  renderGallery();
}

function openViewer(file) {
  const viewer = $("viewer");
  const image = $("viewer-image");
  image.alt = file.name;
  image.src = file.view;
  image.onerror = () => { $("viewer-caption").textContent = file.name + ": no preview to show"; };
  $("viewer-caption").textContent = file.name;
  viewer.hidden = false;
}

function closeViewer() {
  $("viewer").hidden = true;
  $("viewer-image").removeAttribute("src");
}

function connect() {
  const events = new EventSource("/events");
  studio.events = events;
  events.addEventListener("snapshot", (e) => {
    const snapshot = JSON.parse(e.data);
    showState(snapshot.state);
    startGallery(snapshot.gallery);
  });
  events.addEventListener("agent", (e) => {
    const agent = JSON.parse(e.data);
    if (agent.source === "usb") showAgent(agent);
  });
  events.addEventListener("camera", (e) => showCamera(JSON.parse(e.data)));
  events.addEventListener("download", (e) => showDownload(JSON.parse(e.data)));
  events.addEventListener("log", (e) => showLog(JSON.parse(e.data)));
  events.addEventListener("problem", (e) => showProblem(JSON.parse(e.data)));
  events.addEventListener("raw", (e) => { $("raw").checked = JSON.parse(e.data).include_raw; });
  events.addEventListener("photo", (e) => showPhoto(JSON.parse(e.data)));
  events.addEventListener("photo_removed", (e) => removePhoto(JSON.parse(e.data)));
  events.addEventListener("gallery", (e) => startGallery(JSON.parse(e.data)));
  for (const name of studio.handlers.keys()) {
    events.addEventListener(name, (e) => studio.dispatch(name, e.data));
  }
  events.onerror = () => { $("agent").textContent = "Reconnecting to the studio server…"; };
}

async function post(url, body, contentType) {
  const response = await fetch(url, {
    method: "POST", body: body,
    headers: {"X-Korvane-Studio": "1", "Content-Type": contentType},
  });
  const reply = await response.json().catch(() => ({}));
  if (!response.ok) throw new Error(reply.error || response.statusText);
  return reply;
}

async function importFile(file) {
  // Asked first, so that a refusal's reason shows even for a file too large to send.
  const query = "name=" + encodeURIComponent(file.name) + "&size=" + file.size;
  const check = await fetch("/api/upload-check?" + query);
  const answer = await check.json().catch(() => ({}));
  if (!check.ok) throw new Error(answer.error || check.statusText);
  return post("/api/upload?name=" + encodeURIComponent(file.name), file,
              "application/octet-stream");
}

async function importFiles(files) {
  const status = $("imports");
  let done = 0;
  const failures = [];
  for (const file of files) {
    status.textContent = "Importing " + file.name + " (" + (done + 1) + " of " + files.length + ")…";
    try {
      await importFile(file);
    } catch (error) {
      failures.push(file.name + ": " + error.message);
    }
    done += 1;
  }
  status.textContent = "Imported " + (done - failures.length) + " of " + files.length +
      (failures.length ? ". Not imported: " + failures.join("; ") : ".");
}

document.addEventListener("DOMContentLoaded", () => {
  connect();
  $("raw").addEventListener("change", (e) => {
    post("/api/raw", JSON.stringify({include_raw: e.target.checked}), "application/json")
        .catch((error) => { $("imports").textContent = error.message; });
  });
  $("import").addEventListener("change", (e) => {
    const files = Array.from(e.target.files);
    e.target.value = "";
    if (files.length) importFiles(files);
  });
  $("gallery").addEventListener("click", (e) => {
    const li = e.target.closest("li");
    if (li && li.file) openViewer(li.file);
  });
  $("viewer").addEventListener("click", closeViewer);
  $("gallery-pane").addEventListener("scroll", renderGallery, {passive: true});
  new ResizeObserver(() => {
    measureGrid();
    renderSoon();
  }).observe($("gallery-pane"));
  document.addEventListener("keydown", (e) => { if (e.key === "Escape") closeViewer(); });
});

"use strict";
// The studio page. Everything from the server is put in with textContent: camera and file names
// are outside input and never become markup.
//
// /events sends one "snapshot" and then changes; each kind of change updates only its own row
// or tile. The gallery holds one tile per photo of the day; tiles off screen are skipped by
// content-visibility, thumbnails load lazily, and older photos are fetched a page at a time as the
// gallery is scrolled towards them.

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

// The gallery.
const tiles = new Map();  // photo id -> li
let galleryDay = null;
let galleryLoad = 0;  // bumped whenever the gallery starts over, so stale page loads stop
let photoCount = 0;

function showCount() {
  $("count").textContent = photoCount === 1 ? "1 file" : photoCount + " files";
}

function fillTile(li, file) {
  li.title = file.name;
  li.dataset.id = file.id;
  const frame = item("div", "frame");
  const ext = file.name.includes(".") ? file.name.split(".").pop().toUpperCase() : "FILE";
  const img = item("img");
  img.loading = "lazy";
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

function tile(file) {
  const li = item("li");
  fillTile(li, file);
  tiles.set(file.id, li);
  return li;
}

// Older photos are fetched as the gallery is scrolled towards its end, so a day of thousands
// costs the page only what has been looked at.
let olderBefore = null;
let olderLoading = false;
const sentinel = item("li", "sentinel");
const nearEnd = new IntersectionObserver((entries) => {
  if (entries.some((entry) => entry.isIntersecting)) loadOlder(galleryLoad);
}, {root: $("gallery-pane"), rootMargin: "0px 0px 1500px 0px"});

function startGallery(gallery) {
  galleryLoad += 1;
  galleryDay = gallery.day;
  tiles.clear();
  $("day").textContent = gallery.day;
  $("folder").textContent = gallery.folder;
  photoCount = gallery.count;
  showCount();
  const list = $("gallery");
  const fragment = document.createDocumentFragment();
  for (const file of gallery.files) fragment.append(tile(file));
  list.replaceChildren(fragment);
  if (!gallery.files.length) list.append(item("li", "empty", "No photos in today's folder yet."));
  olderBefore = gallery.more ? gallery.files[gallery.files.length - 1].id : null;
  olderLoading = false;
  if (olderBefore !== null) {
    list.append(sentinel);
    nearEnd.observe(sentinel);
  } else {
    nearEnd.unobserve(sentinel);
  }
}

async function loadOlder(load) {
  if (olderLoading || olderBefore === null) return;
  olderLoading = true;
  try {
    const response = await fetch("/api/gallery?limit=500&before=" + olderBefore);
    if (!response.ok || load !== galleryLoad) return;
    const page = await response.json();
    if (page.day !== galleryDay) return;
    const fragment = document.createDocumentFragment();
    for (const file of page.files) if (!tiles.has(file.id)) fragment.append(tile(file));
    sentinel.before(fragment);
    olderBefore = page.more && page.files.length ? page.files[page.files.length - 1].id : null;
    if (olderBefore === null) {
      nearEnd.unobserve(sentinel);
      sentinel.remove();
    }
  } finally {
    if (load === galleryLoad) olderLoading = false;
  }
  // Still in view (a tall window): the observer does not fire again by itself.
  const pane = $("gallery-pane").getBoundingClientRect();
  if (olderBefore !== null && sentinel.getBoundingClientRect().top < pane.bottom + 1500) {
    loadOlder(load);
  }
}

function showPhoto(file) {
  const existing = tiles.get(file.id);
  if (existing) {
    fillTile(existing, file);
    return;
  }
  const list = $("gallery");
  list.querySelector(".empty")?.remove();
  const li = tile(file);
  li.classList.add("new");
  // Newest first: only the new tile is put in; the others stay as they are.
  list.prepend(li);
  photoCount += 1;
  showCount();
}

function removePhoto(change) {
  const li = tiles.get(change.id);
  if (!li) return;
  li.remove();
  tiles.delete(change.id);
  photoCount -= 1;
  showCount();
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
  document.addEventListener("keydown", (e) => { if (e.key === "Escape") closeViewer(); });
});

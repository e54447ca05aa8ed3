"use strict";
// The studio page. Everything from the server is put in with textContent: camera and file names
// are outside input and never become markup.
//
// /events sends one "snapshot" and then changes; each kind of change updates only its own row
// or tile. The gallery holds tiles only for the photos in and near view (see below), and older
// photos are fetched a page at a time as the gallery is scrolled towards them.
//
// Keyboard: every control is reached by Tab; in the gallery one tile takes Tab (the one last
// focused) and the arrow keys, Home and End move between tiles; Enter or Space opens the large
// view, a dialog that keeps focus inside it (arrows: previous and next photo, Z: 100 %, Escape:
// back to the tile). On a tile and in the large view, 1–5 set the stars, 0 clears them, P picks,
// X rejects and U takes the flag away (see Marks below).

const $ = (id) => document.getElementById(id);

function item(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function plural(count, word) {
  return count + " " + word + (count === 1 ? "" : "s");
}

// A sidebar section that folds away by its title (a button in the heading).
// A section that folds away by its heading's button; the user's choice is remembered, and
// `foldedAtFirst` says how it starts before there is one.
function foldable(button, foldedAtFirst = false) {
  // Once per button: the page's own sections and the panels added before it loaded are all
  // wired when it loads, and a second click handler would undo the first.
  if (button.dataset.foldable) return;
  button.dataset.foldable = "1";
  const body = $(button.getAttribute("aria-controls"));
  button.addEventListener("click", () => {
    const open = button.getAttribute("aria-expanded") !== "true";
    button.setAttribute("aria-expanded", String(open));
    body.hidden = !open;
    try {
      localStorage.setItem("korvane.folded." + body.id, open ? "" : "1");
    } catch { /* private mode: not remembered */ }
  });
  let folded = foldedAtFirst;
  try {
    const remembered = localStorage.getItem("korvane.folded." + body.id);
    if (remembered !== null) folded = remembered === "1";
  } catch { /* not remembered */ }
  if (folded) {
    button.setAttribute("aria-expanded", "false");
    body.hidden = true;
  }
}

// What other parts of the studio use to plug into the page (see studio/__init__.py).
let panelCount = 0;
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
  // A panel folded at first is one set up now and then (not looked at all day): folded, it
  // keeps the sidebar short and the gallery a few Tab presses away.
  addPanel(title, {foldedAtFirst = false} = {}) {
    const section = item("section", "panel section");
    const heading = item("h2");
    const body = item("div", "panel-body");
    body.id = "panel-" + (++panelCount);
    const toggle = item("button", "toggle", title);
    toggle.type = "button";
    toggle.setAttribute("aria-expanded", "true");
    toggle.setAttribute("aria-controls", body.id);
    heading.append(toggle);
    section.append(heading, body);
    $("panels").append(section);
    foldable(toggle, foldedAtFirst);
    return body;
  },
  async post(url, body) {
    return post(url, JSON.stringify(body), "application/json");
  },
  // The gallery's tiles: fn(li, day, name) is called for every tile the gallery makes or draws
  // anew (its content is replaced then), so that a panel can add what it shows on a tile.
  tileHooks: [],
  onTile(fn) {
    this.tileHooks.push(fn);
    for (const li of tiles.values()) fn(li, li.file.day, li.file.name);
  },
  // A filter of the gallery beside its own (Camera, From, Kind, Marks): a choice named `label`
  // among `options` ([value, text] pairs, the first the "all" one, value ""), a photo shown
  // while matches(file, value) is true. refilter() when what it matches by has changed.
  filters: [],
  addFilter(label, options, matches) {
    const select = item("select");
    select.id = "filter-" + (this.filters.length + 1) + "-" + label.toLowerCase().replace(/\W+/g, "-");
    for (const [value, text] of options) {
      const option = item("option", "", text);
      option.value = value;
      select.append(option);
    }
    const labelNode = item("label", "", label);
    labelNode.htmlFor = select.id;
    const span = item("span");
    span.append(labelNode, " ", select);
    $("sort").parentElement.before(span);
    select.addEventListener("change", viewChanged);
    this.filters.push({select, matches});
  },
  refilter() {
    if (this.filters.some((filter) => filter.select.value !== "")) refilterSoon();
  },
  // The tile of a photo, when it is in the page now (only those in and near view are).
  tileOf(day, name) {
    if (day !== galleryDay) return null;
    const file = byName.get(name);
    return (file && tiles.get(file.id)) || null;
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
  noteCamera(camera.name);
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
    close.type = "button";
    close.setAttribute("aria-label", "Dismiss: " + problem.text);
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

// The gallery: a day's photos in a grid of equal tiles. Only the tiles in and near view exist
// in the page (a day holds thousands): the list is as tall as the whole day, and each tile is
// placed at its slot; scrolling adds the tiles that come near and removes the ones that go far,
// so the page's work and memory stay those of a few screens.
//
// `photos` is the loaded part of the day, newest arrival first; `shown` is what the grid
// shows: `photos` itself, or, with a filter or another order, a filtered and sorted copy (the
// whole day is loaded for those).
const TILE_GAP = 12;
const CAPTION_HEIGHT = 30;  // .gallery .caption and the tile's border, see studio.css
const MARKS_HEIGHT = 26;  // .gallery .marks, see marks.css
const NEAR = 1.0;  // how many screens above and below the view have their tiles ready
let tileMinWidth = 180;

const photos = [];
const byId = new Map();  // photo id -> file, for what is in `photos`
const byName = new Map();  // photo name -> file, for what is in `photos`
const tiles = new Map();  // photo id -> li, only for the tiles in the page
const arriving = new Set();  // ids of photos that have just come in, shown as new
let shown = photos;
let galleryDay = null;
let today = null;
let galleryLoad = 0;  // bumped whenever the gallery starts over, so stale page loads stop
let photoCount = 0;  // the whole day's, loaded or not
let grid = {columns: 1, width: tileMinWidth, height: 0};
let focusIndex = 0;  // the tile that takes Tab, as an index into `shown`
const knownCameras = new Set();

function filtered() {
  return $("filter-camera").value !== "" || $("filter-source").value !== "" ||
      $("filter-kind").value !== "" || $("filter-marks").value !== "" ||
      studio.filters.some((filter) => filter.select.value !== "") ||
      $("sort").value !== "arrival";
}

function kindOf(file) {
  if (file.kind === "raw") return "raw";
  return /\.jpe?g$/i.test(file.name) ? "jpeg" : "other";
}

function takenOf(file) {
  return file.taken || file.mtime || 0;
}

// stay: when the focused photo leaves the view (a mark took it out of the filter), the focus
// stays where it was, on the photo that takes its place.
function applyView(stay = false) {
  const previous = shown[focusIndex]?.id;
  if (!filtered()) {
    shown = photos;
  } else {
    const camera = $("filter-camera").value;
    const source = $("filter-source").value;
    const kind = $("filter-kind").value;
    const marked = $("filter-marks").value;
    const plugged = studio.filters.filter((filter) => filter.select.value !== "");
    // A photo found in the folder rather than seen arriving has no known source: "Anywhere" only.
    shown = photos.filter((file) => (!camera || (file.camera || "") === camera) &&
                                    (!source || file.source === source) &&
                                    (!kind || kindOf(file) === kind) &&
                                    (!marked || marksMatch(file, marked)) &&
                                    plugged.every((f) => f.matches(file, f.select.value)));
    const order = $("sort").value;
    if (order === "taken") shown.sort((a, b) => takenOf(b) - takenOf(a) || b.id - a.id);
    else if (order === "taken-asc") shown.sort((a, b) => takenOf(a) - takenOf(b) || a.id - b.id);
    else if (order === "name") shown.sort((a, b) => a.name.localeCompare(b.name));
  }
  const index = previous === undefined ? -1 : shown.findIndex((file) => file.id === previous);
  focusIndex = index >= 0 ? index : stay ? Math.max(0, Math.min(focusIndex, shown.length - 1)) : 0;
  showCount();
}

function shownTotal() {
  return filtered() ? shown.length : photoCount;
}

function showCount() {
  const total = shownTotal();
  $("count").textContent = filtered() && total !== photoCount
    ? `${total} of ${plural(photoCount, "photo")}` : plural(photoCount, "photo");
}

function noteCamera(name) {
  if (!name || knownCameras.has(name)) return;
  knownCameras.add(name);
  const option = item("option", "", name);
  option.value = name;
  $("filter-camera").append(option);
}

function frameContent(file, frame) {
  // Nothing to draw (a RAW without a preview): its name's extension, no image at all.
  const ext = file.name.includes(".") ? file.name.split(".").pop().toUpperCase() : "FILE";
  // Drawn for the eye only: the tile's name already says what it is.
  const named = () => {
    const label = item("span", "", ext);
    label.setAttribute("aria-hidden", "true");
    frame.replaceChildren(label);
  };
  if (file.preview === false && file.kind !== "image") {
    named();
    return;
  }
  const img = item("img");
  img.decoding = "async";
  img.alt = "";
  img.addEventListener("error", () => {
    // No thumbnail (no preview maker for this Python): the browser draws what it can itself,
    // the rest is a named tile.
    if (file.kind === "image" && img.src.indexOf(file.url) < 0) {
      img.src = file.url;
    } else {
      named();
    }
  });
  img.src = file.preview === false ? file.url : file.thumbnail;
  frame.replaceChildren(img);
}

function fillTile(li, file) {
  li.title = file.name;
  li.dataset.id = file.id;
  const open = item("button", "open");
  open.type = "button";
  open.tabIndex = -1;
  const frame = item("div", "frame");
  frameContent(file, frame);
  // Named by its caption (and, for the ear only, its camera).
  const caption = item("div", "caption", file.name);
  if (file.camera) caption.append(item("span", "visually-hidden", ", from " + file.camera));
  caption.append(item("span", "visually-hidden marks-said"));
  open.append(frame, caption);
  li.replaceChildren(open, marksControls("Marks of " + file.name, false));
  li.file = file;
  showTileMarks(li);
  for (const fn of studio.tileHooks) fn(li, file.day, file.name);
}

// A tile that goes: its thumbnail's load is called off (else a quick scroll through thousands
// leaves the screen it stops at waiting behind the thumbnails of all it passed) and its image let
// go. Focus on it goes to the gallery, so that the keyboard does not fall to the page's body.
function dropTile(id, li) {
  const img = li.querySelector("img");
  if (img) img.removeAttribute("src");
  const hadFocus = li.contains(document.activeElement);
  li.remove();
  tiles.delete(id);
  if (hadFocus) $("gallery").focus({preventScroll: true});
}

function measureGrid() {
  const width = $("gallery").clientWidth;
  const columns = Math.max(1, Math.floor((width + TILE_GAP) / (tileMinWidth + TILE_GAP)));
  const tileWidth = Math.max(1, (width - TILE_GAP * (columns - 1)) / columns);
  grid = {columns, width: tileWidth,
          height: Math.round(tileWidth * 2 / 3) + CAPTION_HEIGHT + MARKS_HEIGHT};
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
  const total = shownTotal();
  const rows = Math.ceil(total / grid.columns);
  const height = rows ? rows * rowHeight - TILE_GAP + "px" : "";
  if (list.style.height !== height) list.style.height = height;
  const firstRow = Math.max(0, Math.floor((top - margin) / rowHeight));
  const lastRow = Math.min(rows - 1, Math.floor((top + pane.clientHeight + margin) / rowHeight));
  const first = firstRow * grid.columns;
  const last = Math.min(shown.length, (lastRow + 1) * grid.columns) - 1;
  const wanted = new Set();
  for (let index = first; index <= last; index++) wanted.add(shown[index].id);
  for (const [id, li] of tiles) {
    if (!wanted.has(id)) dropTile(id, li);
  }
  if (focusIndex >= shown.length) focusIndex = Math.max(0, shown.length - 1);
  const fragment = document.createDocumentFragment();
  for (let index = first; index <= last; index++) {
    const file = shown[index];
    let li = tiles.get(file.id);
    if (!li) {
      li = item("li");
      fillTile(li, file);
      if (arriving.has(file.id)) li.classList.add("new");
      tiles.set(file.id, li);
      fragment.append(li);
    }
    // Only tiles that moved, or a grid that changed, are touched.
    if (li.position !== index || li.grid !== grid) {
      const x = (index % grid.columns) * (grid.width + TILE_GAP);
      const y = Math.floor(index / grid.columns) * rowHeight;
      li.style.transform = `translate(${x}px, ${y}px)`;
      li.style.width = grid.width + "px";
      li.style.height = grid.height + "px";
      li.position = index;
      li.grid = grid;
    }
    const open = li.firstElementChild;
    const tabIndex = index === focusIndex ? 0 : -1;
    if (open.tabIndex !== tabIndex) open.tabIndex = tabIndex;
  }
  list.append(fragment);
  // The gallery itself takes Tab while the tile that would is not in the page.
  const focusTile = shown[focusIndex] && tiles.get(shown[focusIndex].id);
  list.tabIndex = focusTile ? -1 : 0;
  // Older photos are fetched as the view comes near the end of what is loaded.
  if (olderBefore !== null && (lastRow + 1) * grid.columns >= shown.length - grid.columns) {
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
    byName.set(file.name, file);
    photos.push(file);
    noteCamera(file.camera);
  }
}

function startGallery(gallery) {
  galleryLoad += 1;
  galleryDay = gallery.day;
  if (gallery.live) today = gallery.day;
  $("day-label").textContent = gallery.live ? "Today" : "Day";
  $("day").textContent = gallery.day;
  $("folder").textContent = gallery.folder + (gallery.live ? "" :
      " (an earlier day: photos that arrive now go to today's folder)");
  photoCount = gallery.count;
  photos.length = 0;
  byId.clear();
  byName.clear();
  for (const [id, li] of tiles) dropTile(id, li);
  arriving.clear();
  addLoaded(gallery.files);
  focusIndex = 0;
  const list = $("gallery");
  list.replaceChildren();
  if (!gallery.files.length) {
    list.append(item("li", "empty", gallery.live ? "No photos in today's folder yet."
                                                 : "No photos in this day's folder."));
  }
  olderBefore = gallery.more && gallery.files.length ? gallery.files[gallery.files.length - 1].id
                                                    : null;
  olderLoading = false;
  marks.clear();
  applyView();
  measureGrid();
  renderGallery();
  loadMarks(gallery.day);
  if (filtered()) loadAll(galleryLoad);
}

function galleryQuery() {
  return galleryDay && galleryDay !== today ? "&day=" + galleryDay : "";
}

async function loadOlder(load) {
  if (olderLoading || olderBefore === null) return;
  olderLoading = true;
  try {
    const response = await fetch("/api/gallery?limit=500&before=" + olderBefore + galleryQuery());
    if (!response.ok || load !== galleryLoad) return;
    const page = await response.json();
    if (page.day !== galleryDay) return;
    addLoaded(page.files);
    olderBefore = page.more && page.files.length ? page.files[page.files.length - 1].id : null;
  } finally {
    if (load === galleryLoad) olderLoading = false;
  }
  if (load !== galleryLoad) return;
  if (filtered()) applyView();
  // The view may already be further down than this page reaches: go on from there.
  renderGallery();
}

// A filter or another order needs the whole day.
async function loadAll(load) {
  while (olderBefore !== null && load === galleryLoad) {
    if (olderLoading) {
      await new Promise((resolve) => setTimeout(resolve, 50));
      continue;
    }
    await loadOlder(load);
  }
}

function showPhoto(file) {
  // Ids are a day's own: a change of today's photos is not one of an earlier day shown.
  if (file.day !== galleryDay) return;
  if (byId.has(file.id)) {
    const index = photos.findIndex((photo) => photo.id === file.id);
    photos[index] = file;
    byId.set(file.id, file);
    byName.set(file.name, file);
    // A photo seen in the folder before its arrival was told learns its camera now.
    noteCamera(file.camera);
    if (filtered()) applyView();
    const existing = tiles.get(file.id);
    const drawn = existing?.file;
    if (existing && drawn.thumbnail === file.thumbnail && drawn.preview === file.preview &&
        drawn.name === file.name && drawn.camera === file.camera) {
      existing.file = file;  // news the tile does not show (a capture time): nothing redrawn
    } else if (existing) {
      const hadFocus = existing.contains(document.activeElement);
      const tabIndex = existing.firstElementChild.tabIndex;
      fillTile(existing, file);
      existing.firstElementChild.tabIndex = tabIndex;
      if (hadFocus) existing.firstElementChild.focus({preventScroll: true});
    }
    if (viewing?.id === file.id) showInViewer(file);
    return;
  }
  $("gallery").querySelector(".empty")?.remove();
  // Newest first: the new tile is put in and the others move along a slot, as they are.
  byId.set(file.id, file);
  byName.set(file.name, file);
  photos.unshift(file);
  noteCamera(file.camera);
  arriving.add(file.id);
  setTimeout(() => arriving.delete(file.id), 1000);
  photoCount += 1;
  if (filtered()) {
    applyView();
  } else if (focusIndex > 0 || (tiles.size && document.activeElement?.closest("#gallery"))) {
    focusIndex += 1;  // the focused tile keeps its photo
  }
  showCount();
  announceArrival(file);
  renderGallery();
}

function removePhoto(change) {
  if (galleryDay !== today || !byId.has(change.id)) return;
  const gone = byId.get(change.id);
  photos.splice(photos.findIndex((photo) => photo.id === change.id), 1);
  byId.delete(change.id);
  if (byName.get(gone.name) === gone) byName.delete(gone.name);
  const li = tiles.get(change.id);
  if (li) dropTile(change.id, li);
  photoCount -= 1;
  applyView();
  renderGallery();
}

// Arrivals are told to assistive technology, a burst in one sentence.
let arrivals = [];
let arrivalTimer = null;
function announceArrival(file) {
  arrivals.push(file);
  if (arrivalTimer) return;
  arrivalTimer = setTimeout(() => {
    arrivalTimer = null;
    const last = arrivals[arrivals.length - 1];
    $("arrivals").textContent = arrivals.length === 1
      ? `${last.name} arrived${last.camera ? " from " + last.camera : ""}.`
      : `${arrivals.length} photos arrived, the last ${last.name}.`;
    arrivals = [];
  }, 1500);
}

// Moving between tiles with the keyboard.
function focusTile(index) {
  if (!shown.length) return;
  focusIndex = Math.max(0, Math.min(shown.length - 1, index));
  const pane = $("gallery-pane");
  const list = $("gallery");
  const rowHeight = grid.height + TILE_GAP;
  const y = list.offsetTop + Math.floor(focusIndex / grid.columns) * rowHeight;
  if (y < pane.scrollTop) pane.scrollTop = y - TILE_GAP;
  else if (y + rowHeight > pane.scrollTop + pane.clientHeight) {
    pane.scrollTop = y + rowHeight - pane.clientHeight;
  }
  renderGallery();
  tiles.get(shown[focusIndex].id)?.firstElementChild.focus({preventScroll: true});
}

function onGalleryKey(e) {
  if (e.altKey || e.ctrlKey || e.metaKey) return;
  const steps = {ArrowRight: 1, ArrowLeft: -1, ArrowDown: grid.columns, ArrowUp: -grid.columns,
                 PageDown: grid.columns * 3, PageUp: -grid.columns * 3};
  const li = e.target.closest("#gallery > li");
  const change = li?.file && keyChange(e);
  if (change) {
    e.preventDefault();
    setMarks(li.file, change);
    return;
  }
  const current = li ? li.position : focusIndex;
  if (e.key in steps) focusTile(current + steps[e.key]);
  else if (e.key === "Home") focusTile(0);
  else if (e.key === "End") focusTile(shownTotal() - 1);
  else if ((e.key === "Enter" || e.key === " ") && e.target === $("gallery")) focusTile(focusIndex);
  else return;
  e.preventDefault();
}

// The large view: a dialog over the page, with the photo whole (or at 100 %, panned by
// dragging), its details, and the previous and next photos of the grid.
let viewing = null;  // the file shown
let returnFocus = null;
const details = new Map();  // "day/name" -> the server's details of a photo

function openViewer(file, from) {
  returnFocus = from || document.activeElement;
  $("viewer").hidden = false;
  // What is behind the dialog is out of reach and out of sight (overlay scrollbars of the
  // lists behind would show through otherwise).
  document.body.classList.add("viewing");
  showInViewer(file);
  $("viewer-close").focus();
}

function showInViewer(file) {
  if (textFor && textFor.url !== file.url) saveText();
  viewing = file;
  const image = $("viewer-image");
  const none = $("viewer-none");
  setZoom(false);
  showViewerPlace();
  showViewerMarks(file);
  const nothing = (text) => {
    image.hidden = true;
    image.removeAttribute("src");
    none.textContent = file.name + ": " + text;
    none.hidden = false;
    $("viewer-zoom").disabled = true;
  };
  if (file.preview === false && file.kind !== "image") {
    nothing("no preview to show");
  } else {
    none.hidden = true;
    image.hidden = false;
    $("viewer-zoom").disabled = false;
    image.alt = file.name;
    image.onerror = () => {
      if (viewing === file) nothing("no preview to show");
    };
    image.src = file.view;
  }
  showDetails(file);
}

async function showDetails(file) {
  const list = $("viewer-info");
  const key = file.url;
  const fill = (info) => {
    if (viewing !== file) return;
    list.replaceChildren();
    const add = (term, value) => {
      if (!value) return;
      list.append(item("dt", "", term), item("dd", "", value));
    };
    add("Camera", info.camera_model);
    add("Lens", info.lens);
    add("Exposure", info.exposure);
    add("Taken", info.taken);
    add("Came from", info.came_from);
    add("Size", info.dimensions);
    add("File", info.file);
  };
  if (details.has(key)) return fill(details.get(key));
  fill({file: file.name});
  try {
    const response = await fetch("/api/photo-info?day=" + file.day + "&name=" +
                                 encodeURIComponent(file.name));
    if (!response.ok) return;
    const info = await response.json();
    details.set(key, info);
    fill(info);
  } catch { /* the details stay as they are */ }
}

// The photo's place in the grid, and whether it has a previous and a next. One that a mark
// took out of the filter has none: its neighbours are those around the place it left.
function showViewerPlace() {
  const index = shown.findIndex((photo) => photo.id === viewing.id);
  const position = index >= 0 ? ` (${index + 1} of ${shownTotal()})` : "";
  $("viewer-caption").textContent = viewing.name + position;
  const before = index >= 0 ? index - 1 : focusIndex - 1;
  const after = index >= 0 ? index + 1 : focusIndex;
  $("viewer-prev").disabled = before < 0 || !shown[before];
  $("viewer-next").disabled = after >= shownTotal() || !shown[after];
}

function stepViewer(step) {
  if (!viewing) return;
  const index = shown.findIndex((photo) => photo.id === viewing.id);
  const target = index >= 0 ? index + step : step > 0 ? focusIndex : focusIndex - 1;
  const next = shown[target];
  if (target < 0 || !next) return;
  focusIndex = target;
  showInViewer(next);
}

function closeViewer() {
  if ($("viewer").hidden) return;
  saveText();
  textFor = null;
  $("viewer").hidden = true;
  document.body.classList.remove("viewing");
  $("viewer-image").removeAttribute("src");
  const file = viewing;
  viewing = null;
  // Back to the tile of the photo last shown, else where the view was opened from.
  const index = file ? shown.findIndex((photo) => photo.id === file.id) : -1;
  if (index >= 0) focusTile(index);
  else if (returnFocus?.isConnected) returnFocus.focus();
  else focusTile(focusIndex);  // a mark took the photo out of the filter: its place
}

function setZoom(on) {
  const stage = $("viewer-stage");
  stage.classList.toggle("zoomed", on);
  $("viewer-zoom").setAttribute("aria-pressed", String(on));
  $("viewer-zoom").textContent = on ? "Fit" : "100 %";
  if (!on) {
    stage.scrollLeft = 0;
    stage.scrollTop = 0;
  }
}

function zoomAt(x, y) {
  const stage = $("viewer-stage");
  const image = $("viewer-image");
  const box = image.getBoundingClientRect();
  const fx = box.width ? (x - box.left) / box.width : 0.5;
  const fy = box.height ? (y - box.top) / box.height : 0.5;
  setZoom(true);
  stage.scrollLeft = fx * image.naturalWidth - stage.clientWidth / 2;
  stage.scrollTop = fy * image.naturalHeight - stage.clientHeight / 2;
}

function viewerFocusables() {
  return [...$("viewer").querySelectorAll("button, input, textarea, [tabindex='0']")]
      .filter((node) => !node.disabled && !node.hidden && node.offsetParent !== null);
}

function onViewerKey(e) {
  // Typing a headline or caption: the keys are the text's, but Escape and Tab.
  if (e.target.matches("input, textarea") && e.key !== "Escape" && e.key !== "Tab") return;
  const change = viewing && keyChange(e);
  if (change) {
    e.preventDefault();
    setMarks(viewing, change);
    return;
  }
  if (e.key === "Escape") {
    closeViewer();
  } else if (e.key === "ArrowRight" && !$("viewer-stage").classList.contains("zoomed")) {
    stepViewer(1);
  } else if (e.key === "ArrowLeft" && !$("viewer-stage").classList.contains("zoomed")) {
    stepViewer(-1);
  } else if (e.key === "Tab") {
    // The dialog keeps focus: Tab past its last control comes back to its first.
    const focusables = viewerFocusables();
    if (!focusables.length) return;
    const at = focusables.indexOf(document.activeElement);
    const next = e.shiftKey ? (at <= 0 ? focusables.length - 1 : at - 1)
                            : (at < 0 || at === focusables.length - 1 ? 0 : at + 1);
    focusables[next].focus();
  } else if (e.key === "z" || e.key === "Z") {
    $("viewer-zoom").click();
  } else {
    return;
  }
  e.preventDefault();
}

function wireViewer() {
  const viewer = $("viewer");
  const stage = $("viewer-stage");
  viewer.addEventListener("keydown", onViewerKey);
  $("viewer-close").addEventListener("click", closeViewer);
  $("viewer-prev").addEventListener("click", () => stepViewer(-1));
  $("viewer-next").addEventListener("click", () => stepViewer(1));
  $("viewer-zoom").addEventListener("click", () => {
    if (stage.classList.contains("zoomed")) setZoom(false);
    else {
      const box = $("viewer-image").getBoundingClientRect();
      zoomAt(box.left + box.width / 2, box.top + box.height / 2);
    }
  });
  $("viewer-info-toggle").addEventListener("click", (e) => {
    const on = e.currentTarget.getAttribute("aria-pressed") !== "true";
    e.currentTarget.setAttribute("aria-pressed", String(on));
    $("viewer-info").hidden = !on;
  });
  // A click on the dark around the photo closes; on the photo it zooms to 100 % there.
  stage.addEventListener("click", (e) => {
    if (stage.dragged) return;
    // By where it lands, not by its target: the stage holds the pointer while it is down.
    const image = $("viewer-image");
    const box = image.getBoundingClientRect();
    const onImage = !image.hidden && e.clientX >= box.left && e.clientX <= box.right &&
        e.clientY >= box.top && e.clientY <= box.bottom;
    if (onImage) {
      if (stage.classList.contains("zoomed")) setZoom(false);
      else zoomAt(e.clientX, e.clientY);
    } else if (!stage.classList.contains("zoomed")) {
      closeViewer();
    }
  });
  // Dragging pans a zoomed photo; a swipe on an unzoomed one goes to the next or previous.
  let start = null;
  stage.addEventListener("pointerdown", (e) => {
    start = {x: e.clientX, y: e.clientY, left: stage.scrollLeft, top: stage.scrollTop};
    stage.dragged = false;
    stage.setPointerCapture(e.pointerId);
    if (stage.classList.contains("zoomed")) stage.classList.add("panning");
  });
  stage.addEventListener("dragstart", (e) => e.preventDefault());
  stage.addEventListener("pointermove", (e) => {
    if (!start) return;
    const dx = e.clientX - start.x;
    const dy = e.clientY - start.y;
    if (Math.abs(dx) + Math.abs(dy) > 6) stage.dragged = true;
    if (stage.classList.contains("zoomed")) {
      stage.scrollLeft = start.left - dx;
      stage.scrollTop = start.top - dy;
    }
  });
  const end = (e) => {
    if (!start) return;
    const dx = e.clientX - start.x;
    const dy = e.clientY - start.y;
    if (!stage.classList.contains("zoomed") && Math.abs(dx) > 60 && Math.abs(dx) > 2 * Math.abs(dy)) {
      stepViewer(dx < 0 ? 1 : -1);
    }
    start = null;
    stage.classList.remove("panning");
    setTimeout(() => { stage.dragged = false; }, 0);
  };
  stage.addEventListener("pointerup", end);
  stage.addEventListener("pointercancel", end);
}

// Marks: stars (0–5), pick or reject, and a photo's own headline and caption. The server keeps
// them per photo (/api/marks) and pushes every change to every page as "marks", so two windows
// agree. The page holds the marks of the day it shows, by photo address; of two views of one
// photo's marks, the one with the larger seq is the newer.
//
// Keys (on a tile and in the large view): 1–5 stars, 0 none, P pick, X reject, U neither. P and
// X set the flag, they do not toggle it, so a second press never undoes a pick; the mouse's
// buttons do toggle (a pressed Pick unpicks, the lit star clears the stars).
const marks = new Map();  // photo url -> its marks, for the day shown
const NO_MARKS = {rating: 0, flag: "none", caption: "", headline: "", seq: 0};
const FLAG_SAID = {pick: "picked", reject: "rejected", none: "neither picked nor rejected"};
const FLAG_KEYS = {p: "pick", x: "reject", u: "none"};

function marksOf(file) {
  return marks.get(file.url) || NO_MARKS;
}

function starsSaid(rating) {
  return rating ? plural(rating, "star") : "no stars";
}

function marksMatch(file, wanted) {
  const m = marksOf(file);
  if (wanted === "pick" || wanted === "reject") return m.flag === wanted;
  if (wanted === "unrated") return m.rating === 0;
  return m.rating >= Number(wanted);
}

// Five stars and the two flags. On a tile they take no Tab (the tile does, and its keys set
// the marks); in the large view each does.
function marksControls(label, tabbable) {
  const group = item("div", "marks");
  group.setAttribute("role", "group");
  group.setAttribute("aria-label", label);
  const stars = item("span", "stars");
  const button = (className, text, label) => {
    const node = item("button", className, text);
    node.type = "button";
    node.tabIndex = tabbable ? 0 : -1;
    node.setAttribute("aria-label", label);
    node.setAttribute("aria-pressed", "false");
    return node;
  };
  for (let rating = 1; rating <= 5; rating++) {
    const star = button("star", "☆", plural(rating, "star"));
    star.dataset.rating = rating;
    stars.append(star);
  }
  const pick = button("flag pick", "✓", "Pick");
  pick.dataset.flag = "pick";
  const reject = button("flag reject", "✕", "Reject");
  reject.dataset.flag = "reject";
  group.append(stars, pick, reject);
  return group;
}

function showMarks(group, m) {
  for (const star of group.querySelectorAll(".star")) {
    const rating = Number(star.dataset.rating);
    const lit = rating <= m.rating;
    if (star.textContent !== (lit ? "★" : "☆")) star.textContent = lit ? "★" : "☆";
    star.classList.toggle("lit", lit);
    star.setAttribute("aria-pressed", String(rating === m.rating));
  }
  for (const flag of group.querySelectorAll(".flag")) {
    flag.setAttribute("aria-pressed", String(flag.dataset.flag === m.flag));
  }
}

function showTileMarks(li) {
  const m = marksOf(li.file);
  showMarks(li.querySelector(".marks"), m);
  // Heard with the tile's name: only what was marked.
  const said = [m.rating ? starsSaid(m.rating) : "", m.flag !== "none" ? FLAG_SAID[m.flag] : ""];
  li.querySelector(".marks-said").textContent = said.filter(Boolean).map((s) => ", " + s).join("");
  li.classList.toggle("picked", m.flag === "pick");
  li.classList.toggle("rejected", m.flag === "reject");
}

function keyChange(e) {
  if (e.altKey || e.ctrlKey || e.metaKey) return null;
  // By the key's place too: where the digits need Shift (AZERTY), the top row still rates.
  const digit = /^[0-5]$/.test(e.key) ? e.key : /^(?:Digit|Numpad)([0-5])$/.exec(e.code)?.[1];
  if (digit !== undefined) return {rating: Number(digit)};
  const flag = FLAG_KEYS[e.key.toLowerCase()];
  return flag ? {flag} : null;
}

function controlChange(file, control) {
  const m = marksOf(file);
  if (control.dataset.rating) {
    const rating = Number(control.dataset.rating);
    return {rating: rating === m.rating ? 0 : rating};
  }
  return {flag: m.flag === control.dataset.flag ? "none" : control.dataset.flag};
}

function announceMarks(text) {
  const region = $("viewer").hidden ? $("marks-status") : $("viewer-marks-status");
  region.textContent = text;
}

// One change at a time, in the order they were made: two quick keys are never swapped.
let marking = Promise.resolve();
function setMarks(file, change) {
  const address = "/api/marks/" + file.url.slice("/photo/".length);
  const done = marking.then(async () => {
    const reply = await studio.post(address, change);
    takeMarks(reply);
    return reply;
  });
  marking = done.catch(() => {});
  if (!("caption" in change || "headline" in change)) {
    done.then((reply) => announceMarks(file.name + ": " +
                                       ("rating" in change ? starsSaid(reply.rating)
                                                           : FLAG_SAID[reply.flag])),
              (error) => announceMarks(`${file.name} was not marked: ${error.message}`));
  }
  return done;
}

// A photo's marks, from the server's answer or from a push. refilter: false while many come.
function takeMarks(m, refilter = true) {
  if (m.day !== galleryDay) return false;
  const known = marks.get(m.url);
  if (known && known.seq >= m.seq) return false;
  marks.set(m.url, m);
  for (const li of tiles.values()) {
    if (li.file.url === m.url) showTileMarks(li);
  }
  if (viewing?.url === m.url) showViewerMarks(viewing);
  if (refilter && $("filter-marks").value) refilterKeepingFocus();
  return true;
}

// Many changes in a row (a burst of copies) filter the gallery once, at the next frame.
let refilterPending = false;
function refilterSoon() {
  if (refilterPending) return;
  refilterPending = true;
  requestAnimationFrame(() => {
    refilterPending = false;
    refilterKeepingFocus();
  });
}

function viewChanged() {
  applyView();
  renderGallery();
  if (filtered()) loadAll(galleryLoad);
}

function refilterKeepingFocus() {
  const hadFocus = Boolean(document.activeElement?.closest("#gallery"));
  applyView(true);
  renderGallery();
  if (hadFocus) focusTile(focusIndex);
  if (viewing) showViewerPlace();
}

async function loadMarks(day) {
  try {
    const response = await fetch("/api/marks?day=" + encodeURIComponent(day));
    if (!response.ok) return;
    const answer = await response.json();
    let changed = false;
    for (const m of answer.marks) changed = takeMarks(m, false) || changed;
    if (changed && $("filter-marks").value && answer.day === galleryDay) refilterKeepingFocus();
  } catch { /* shown without marks until the next change */ }
}

// The large view's marks and its small form for the photo's own headline and caption. What is
// typed is saved with the button (or Enter in the headline), when a field is left, and when
// the view moves on or closes; a push never overwrites what is being typed.
let textFor = null;  // the photo whose text is in the form
let textShown = null;  // what the form held when it was filled, as the fields give it back

function showViewerMarks(file) {
  showMarks($("viewer-marks"), marksOf(file));
  if (textFor?.url !== file.url || !textDirty()) fillText(file);
}

function fillText(file) {
  const m = marksOf(file);
  if (textFor?.url !== file.url) $("viewer-text-status").textContent = "";
  textFor = file;
  $("viewer-headline").value = m.headline;
  $("viewer-caption-text").value = m.caption;
  // Read back: a text field drops line breaks and a text area gives CR LF back as LF, so only
  // what the photographer changes counts as a change.
  textShown = {headline: $("viewer-headline").value, caption: $("viewer-caption-text").value};
}

function textDirty() {
  return textFor !== null && ($("viewer-headline").value !== textShown.headline ||
                              $("viewer-caption-text").value !== textShown.caption);
}

async function saveText() {
  if (!textDirty()) return;
  const file = textFor;
  const before = textShown;
  const change = {headline: $("viewer-headline").value, caption: $("viewer-caption-text").value};
  textShown = change;
  const status = $("viewer-text-status");
  status.textContent = "Saving…";
  try {
    await setMarks(file, change);
    status.textContent = `Saved the headline and caption of ${file.name}.`;
  } catch (error) {
    if (textFor === file && textShown === change) textShown = before;  // still to be saved
    status.textContent = `The headline and caption of ${file.name} were not saved: ${error.message}`;
    if ($("viewer").hidden) announceMarks(status.textContent);  // closed meanwhile
  }
}

function wireViewerMarks() {
  const group = marksControls("Marks of the photo", true);
  group.id = "viewer-marks";
  $("viewer-zoom").before(group);
  group.addEventListener("click", (e) => {
    const control = e.target.closest("button");
    if (control && viewing) setMarks(viewing, controlChange(viewing, control));
  });
  $("viewer-text").addEventListener("submit", (e) => {
    e.preventDefault();
    saveText();
  });
  for (const id of ["viewer-headline", "viewer-caption-text"]) {
    $(id).addEventListener("change", saveText);
  }
}

// Days: today is live; earlier days' folders are shown as they are on disk.
async function loadDays() {
  try {
    const response = await fetch("/api/days");
    if (!response.ok) return;
    const answer = await response.json();
    const choice = $("day-choice");
    const current = choice.value;
    choice.replaceChildren();
    for (const day of answer.days) {
      const option = item("option", "", day.day === answer.today ? day.day + " (today)" : day.day);
      option.value = day.day;
      choice.append(option);
    }
    choice.value = current && answer.days.some((d) => d.day === current) ? current : answer.today;
  } catch { /* the list stays as it was */ }
}

async function showDay(day) {
  if (day === galleryDay) return;
  if (day === today) {
    const response = await fetch("/api/gallery?limit=200");
    if (response.ok) startGallery(await response.json());
    return;
  }
  const response = await fetch("/api/gallery?limit=500&day=" + encodeURIComponent(day));
  if (response.ok) startGallery(await response.json());
}

function connect() {
  const events = new EventSource("/events");
  studio.events = events;
  events.addEventListener("snapshot", (e) => {
    const snapshot = JSON.parse(e.data);
    showState(snapshot.state);
    today = snapshot.gallery.day;
    if (galleryDay === null || galleryDay === today || !$("day-choice").value ||
        $("day-choice").value === today) {
      startGallery(snapshot.gallery);
    }
    loadDays();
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
  events.addEventListener("marks", (e) => takeMarks(JSON.parse(e.data)));
  events.addEventListener("gallery", (e) => {
    const gallery = JSON.parse(e.data);
    const followToday = galleryDay === today;
    today = gallery.day;
    if (followToday) startGallery(gallery);
    loadDays();
  });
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

// Photos of up to this size are hashed before they are sent, so that the same photo already in
// today's folder is noticed (larger ones are sent as they are).
const HASHED_IMPORT_BYTES = 256 << 20;

async function sha256(file) {
  if (!window.crypto?.subtle || file.size > HASHED_IMPORT_BYTES) return null;
  const digest = await crypto.subtle.digest("SHA-256", await file.arrayBuffer());
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, "0")).join("");
}

async function importFile(file) {
  // Asked first, so that a refusal's reason shows even for a file too large to send.
  let query = "name=" + encodeURIComponent(file.name) + "&size=" + file.size;
  const digest = await sha256(file).catch(() => null);
  if (digest) query += "&sha256=" + digest;
  const check = await fetch("/api/import-check?" + query);
  const answer = await check.json().catch(() => ({}));
  if (!check.ok) throw new Error(answer.error || check.statusText);
  if (answer.duplicate) return {duplicate: answer.duplicate};
  return post("/api/import?name=" + encodeURIComponent(file.name), file,
              "application/octet-stream");
}

let importing = Promise.resolve();
function importFiles(files) {
  // One import at a time: a second drop waits for the first.
  importing = importing.then(() => importBatch(files));
  return importing;
}

async function importBatch(files) {
  const status = $("imports");
  let imported = 0;
  const failures = [];
  const duplicates = [];
  for (const [index, file] of files.entries()) {
    status.textContent = `Importing ${file.name} (${index + 1} of ${files.length})…`;
    try {
      const reply = await importFile(file);
      if (reply.duplicate) {
        duplicates.push(`${file.name} is already in today's folder as ${reply.duplicate}`);
      } else {
        imported += 1;
      }
    } catch (error) {
      failures.push(file.name + ": " + error.message);
    }
  }
  const parts = [];
  if (imported || !(failures.length || duplicates.length)) {
    parts.push(`Imported ${plural(imported, "photo")}.`);
  } else {
    parts.push("Nothing imported.");
  }
  if (duplicates.length) parts.push("Not imported again: " + duplicates.join("; ") + ".");
  if (failures.length) parts.push("Not imported: " + failures.join("; "));
  status.textContent = parts.join(" ");
}

// Files dropped anywhere on the page are imported; the page never navigates to them.
function wireDrop() {
  let depth = 0;
  const hint = $("drop-hint");
  const carriesFiles = (e) => [...(e.dataTransfer?.types || [])].includes("Files");
  document.addEventListener("dragenter", (e) => {
    if (!carriesFiles(e)) return;
    depth += 1;
    hint.hidden = false;
  });
  document.addEventListener("dragleave", () => {
    depth = Math.max(0, depth - 1);
    if (!depth) hint.hidden = true;
  });
  document.addEventListener("dragover", (e) => {
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = carriesFiles(e) ? "copy" : "none";
  });
  document.addEventListener("drop", (e) => {
    e.preventDefault();
    depth = 0;
    hint.hidden = true;
    droppedFiles(e.dataTransfer).then((files) => {
      if (files.length) importFiles(files);
    }).catch((error) => { $("imports").textContent = "Could not read the drop: " + error.message; });
  });
}

// The files of a drop, with every file inside a dropped folder and its subfolders (a folder on
// its own cannot be read as a file). Entries must be taken while the drop event runs.
async function droppedFiles(transfer) {
  if (!transfer) return [];
  const entries = [...(transfer.items || [])]
      .filter((item) => item.kind === "file")
      .map((item) => item.webkitGetAsEntry?.());
  if (!entries.length || entries.some((entry) => !entry)) return [...transfer.files];
  const files = [];
  const walk = async (entry) => {
    if (entry.isFile) {
      files.push(await new Promise((resolve, reject) => entry.file(resolve, reject)));
      return;
    }
    const reader = entry.createReader();
    // readEntries hands a folder over in batches, until an empty one.
    for (;;) {
      const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
      if (!batch.length) break;
      batch.sort((a, b) => a.name.localeCompare(b.name));
      for (const child of batch) await walk(child);
    }
  };
  for (const entry of entries) await walk(entry);
  return files;
}

document.addEventListener("DOMContentLoaded", () => {
  for (const toggle of document.querySelectorAll(".section > h2 > .toggle")) foldable(toggle);
  try {
    const size = Number(localStorage.getItem("korvane.tileSize"));
    if (size >= 120 && size <= 360) $("tile-size").value = String(size);
  } catch { /* default size */ }
  tileMinWidth = Number($("tile-size").value);
  connect();
  $("raw").addEventListener("change", (e) => {
    post("/api/raw", JSON.stringify({include_raw: e.target.checked}), "application/json")
        .catch((error) => { $("imports").textContent = error.message; });
  });
  $("import-button").addEventListener("click", () => $("import").click());
  $("import").addEventListener("change", (e) => {
    const files = Array.from(e.target.files);
    e.target.value = "";
    if (files.length) importFiles(files);
  });
  wireDrop();
  const gallery = $("gallery");
  gallery.addEventListener("click", (e) => {
    const li = e.target.closest("#gallery > li");
    const control = e.target.closest(".marks button");
    if (li && li.file && control) {
      setMarks(li.file, controlChange(li.file, control));
    } else if (li && li.file) {
      focusIndex = li.position;
      renderGallery();
      openViewer(li.file, li.firstElementChild);
    }
  });
  gallery.addEventListener("keydown", onGalleryKey);
  gallery.addEventListener("focusin", (e) => {
    const li = e.target.closest("#gallery > li");
    if (li && li.position !== focusIndex) {
      focusIndex = li.position;
      renderGallery();
    }
  });
  wireViewer();
  wireViewerMarks();
  for (const id of ["filter-camera", "filter-source", "filter-kind", "filter-marks", "sort"]) {
    $(id).addEventListener("change", viewChanged);
  }
  $("tile-size").addEventListener("input", (e) => {
    tileMinWidth = Number(e.target.value);
    try {
      localStorage.setItem("korvane.tileSize", e.target.value);
    } catch { /* not remembered */ }
    measureGrid();
    renderGallery();
  });
  $("day-choice").addEventListener("change", (e) => showDay(e.target.value));
  $("day-choice").addEventListener("focus", loadDays);
  $("gallery-pane").addEventListener("scroll", renderGallery, {passive: true});
  new ResizeObserver(() => {
    measureGrid();
    renderSoon();
  }).observe($("gallery-pane"));
});

"use strict";
// The uploads panel: destinations (add, edit, pause, resume, remove) with what each has waiting
// and how fast it goes, each camera's "safe to clear the card", and each gallery tile's upload
// state. Everything from the server goes in with textContent: labels, paths and reasons are
// outside input.

(() => {
  const KINDS = [["jpeg", "JPEG"], ["raw", "RAW"], ["other", "Other images"]];
  const SOURCES = [["usb", "USB cameras"], ["ftp", "FTP"], ["import", "Imports"]];
  const SHOWN = {saved: "Kept here only", waiting: "Waiting", sending: "Sending",
                 copied: "Copied", uploaded: "Uploaded", failed: "Failed"};

  function item(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function speed(bytesPerSecond) {
    if (!bytesPerSecond) return "";
    if (bytesPerSecond >= 1 << 20) return (bytesPerSecond / (1 << 20)).toFixed(1) + " MB/s";
    return Math.max(1, Math.round(bytesPerSecond / 1024)) + " KB/s";
  }

  const panel = studio.addPanel("Uploads");
  const cameraList = item("ul", "list upload-cameras");
  const destList = item("ul", "cards upload-destinations");
  const status = item("p", "muted upload-status");
  const note = item("p", "muted upload-note");  // what the last send of a day's photos queued
  const addButton = item("button", "", "Add a destination…");
  const form = item("form", "upload-form");
  form.hidden = true;
  panel.append(cameraList, destList, addButton, form, note, status);

  // The form, for a new destination or to edit one.
  let editing = null;  // id of the destination being edited, or null for a new one
  const typeSelect = item("select");
  for (const [value, text] of [["folder", "A folder (second drive, NAS)"],
                               ["rclone", "Remote storage (rclone)"]]) {
    const option = item("option", "", text);
    option.value = value;
    typeSelect.append(option);
  }
  const pathInput = item("input");
  pathInput.placeholder = "/media/you/Backup";
  const remoteSelect = item("select");
  const folderInput = item("input");
  folderInput.placeholder = "folder on the remote (optional; /srv/archive: a full path)";
  const labelInput = item("input");
  labelInput.placeholder = "name shown here (optional)";
  const capInput = item("input");
  capInput.type = "number";
  capInput.min = "0";
  capInput.placeholder = "0";
  const checks = new Map();
  // "Send the photos already in the inbox": a destination takes only the photos that land after
  // it was added unless asked for a day's photos too.
  const backfillBox = item("input");
  backfillBox.type = "checkbox";
  const backfillDay = item("input");
  backfillDay.type = "date";
  backfillDay.setAttribute("aria-label", "Day to send from");

  function localDay() {
    const now = new Date();
    const two = (n) => String(n).padStart(2, "0");
    return now.getFullYear() + "-" + two(now.getMonth() + 1) + "-" + two(now.getDate());
  }

  function row(text, ...nodes) {
    const label = item("label", "upload-row");
    label.append(item("span", "", text), ...nodes);
    return label;
  }

  function checkGroup(text, options) {
    const group = item("div", "upload-row");
    group.append(item("span", "", text));
    for (const [value, shown] of options) {
      const box = item("input");
      box.type = "checkbox";
      box.checked = true;
      checks.set(value, box);
      const label = item("label", "check");
      label.append(box, document.createTextNode(" " + shown));
      group.append(label);
    }
    return group;
  }

  const pathRow = row("Folder", pathInput);
  const remoteRow = row("Remote", remoteSelect);
  const folderRow = row("Folder there", folderInput);
  const save = item("button", "", "Add");
  save.type = "submit";
  const cancel = item("button", "", "Cancel");
  cancel.type = "button";
  const formError = item("p", "failed");
  formError.setAttribute("role", "alert");
  const backfillRow = item("div", "upload-row");
  const backfillLabel = item("label", "check");
  backfillLabel.append(backfillBox,
                       document.createTextNode(" Send the photos already in the inbox from "));
  backfillRow.append(backfillLabel, backfillDay);
  form.append(row("Kind", typeSelect), pathRow, remoteRow, folderRow, row("Name", labelInput),
              checkGroup("Sends", KINDS), checkGroup("From", SOURCES),
              row("Bandwidth cap (KB/s, 0: none)", capInput),
              ...(studio.delivery ? studio.delivery.formRows() : []), backfillRow, save, cancel,
              formError);

  function showType() {
    const remote = typeSelect.value === "rclone";
    pathRow.hidden = remote;
    remoteRow.hidden = !remote;
    folderRow.hidden = !remote;
    if (remote && !remoteSelect.options.length) loadRemotes();
  }

  async function loadRemotes() {
    remoteSelect.replaceChildren();
    const response = await fetch("/api/uploads/remotes");
    const answer = await response.json().catch(() => ({}));
    if (!response.ok) {
      formError.textContent = answer.error || "Could not list the rclone remotes";
      return;
    }
    if (!answer.remotes.length) {
      formError.textContent = "No remotes in your rclone configuration yet: run `rclone config` " +
          "in a terminal to add one (SFTP, FTP, WebDAV, S3, …), then try again.";
    }
    for (const name of answer.remotes) {
      const option = item("option", "", name);
      option.value = name;
      remoteSelect.append(option);
    }
  }

  function openForm(dest) {
    editing = dest ? dest.id : null;
    formError.textContent = "";
    typeSelect.value = dest ? dest.type : "folder";
    typeSelect.disabled = !!dest;
    pathInput.value = dest && dest.path || "";
    folderInput.value = dest && dest.folder || "";
    labelInput.value = dest ? dest.label : "";
    capInput.value = dest ? String(dest.bwlimit_kbps) : "0";
    for (const [value] of KINDS.concat(SOURCES)) {
      checks.get(value).checked = !dest || dest.kinds.includes(value) ||
          dest.sources.includes(value);
    }
    if (studio.delivery) studio.delivery.fill(dest);
    backfillBox.checked = false;
    backfillDay.value = localDay();
    save.textContent = dest ? "Save" : "Add";
    form.hidden = false;
    addButton.hidden = true;
    showType();
    if (dest && dest.type === "rclone") {
      loadRemotes().then(() => { remoteSelect.value = dest.remote; });
    }
    (dest ? labelInput : typeSelect).focus();
  }

  function closeForm() {
    form.hidden = true;
    addButton.hidden = false;
    addButton.focus();
  }

  function formSpec() {
    const spec = {
      label: labelInput.value.trim(),
      kinds: KINDS.map(([v]) => v).filter((v) => checks.get(v).checked),
      sources: SOURCES.map(([v]) => v).filter((v) => checks.get(v).checked),
      bwlimit_kbps: Math.max(0, parseInt(capInput.value || "0", 10) || 0),
    };
    if (studio.delivery) Object.assign(spec, studio.delivery.spec());
    if (typeSelect.value === "folder") {
      spec.type = "folder";
      spec.path = pathInput.value.trim();
    } else {
      spec.type = "rclone";
      spec.remote = remoteSelect.value;
      spec.folder = folderInput.value.trim();
    }
    return spec;
  }

  typeSelect.addEventListener("change", showType);
  addButton.addEventListener("click", () => openForm(null));
  cancel.addEventListener("click", closeForm);
  form.addEventListener("keydown", (e) => {
    if (e.key === "Escape") {
      e.preventDefault();
      closeForm();
    }
  });
  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    formError.textContent = "";
    const day = backfillBox.checked ? backfillDay.value : null;
    try {
      let dest;
      if (editing === null) {
        const spec = formSpec();
        if (day) spec.send_day = day;
        dest = await studio.post("/api/uploads/destinations", spec);
      } else {
        dest = await studio.post("/api/uploads/destinations/" + editing, {changes: formSpec()});
        if (day) {
          dest = await studio.post("/api/uploads/destinations/" + editing,
                                   {action: "send_day", day});
        }
      }
      showDestination(dest);
      note.textContent = "";
      if (dest.queue_error) note.textContent = dest.label + ": " + dest.queue_error;
      else if (day) {
        note.textContent = dest.label + ": " + dest.queued + " photo" +
            (dest.queued === 1 ? "" : "s") + " of " + day + " queued (photos it already has " +
            "or waits for are not sent twice)";
      }
      closeForm();
    } catch (error) {
      formError.textContent = error.message;
      formError.scrollIntoView({block: "nearest"});
    }
  });

  // Destinations.
  const destinations = new Map();  // id -> {li, dest}

  function act(dest, action) {
    studio.post("/api/uploads/destinations/" + dest.id, {action})
        .then((answer) => { if (action !== "remove") showDestination(answer); })
        .catch((error) => { status.textContent = dest.label + ": " + error.message; });
  }

  function showDestination(dest) {
    let entry = destinations.get(dest.id);
    if (!entry) {
      entry = {li: item("li")};
      destinations.set(dest.id, entry);
      destList.append(entry.li);
    }
    entry.dest = dest;
    const facts = [dest.waiting + " waiting"];
    if (dest.sending) facts.push("sending " + dest.sending);
    const rate = speed(dest.bytes_per_second);
    if (rate) facts.push(rate);
    facts.push(dest.done + " sent");
    if (dest.failed) facts.push(dest.failed + " failed");
    if (dest.bwlimit_kbps) facts.push("cap " + dest.bwlimit_kbps + " KB/s");
    const state = dest.paused ? "closed" : dest.reason ? "error" : "ready";
    const pause = item("button", "", dest.paused ? "Resume" : "Pause");
    pause.addEventListener("click", () => act(dest, dest.paused ? "resume" : "pause"));
    const edit = item("button", "", "Edit");
    edit.addEventListener("click", () => openForm(dest));
    const remove = item("button", "", "Remove");
    remove.addEventListener("click", () => {
      if (window.confirm("Stop sending photos to " + dest.label + "? Copies already there " +
                         "stay; photos still waiting for it are not sent.")) act(dest, "remove");
    });
    entry.li.replaceChildren(item("span", "name", dest.label),
                             item("span", "muted", dest.where),
                             item("span", state, dest.status),
                             item("span", "muted", facts.join(" · ")),
                             item("span", "actions", ""));
    entry.li.lastChild.append(pause, edit, remove,
                              ...(studio.delivery ? studio.delivery.actions(dest) : []));
  }

  function removeDestination(id) {
    destinations.get(id)?.li.remove();
    destinations.delete(id);
  }

  // Cameras: "safe to clear the card".
  const cameras = new Map();

  function showCamera(change) {
    const key = change.source + "/" + change.camera;
    let li = cameras.get(key);
    if (!li) {
      li = item("li");
      cameras.set(key, li);
      cameraList.append(li);
    }
    li.className = change.safe ? "safe" : "unsafe";
    const who = change.camera ||
        ({usb: "USB Camera", ftp: "FTP", import: "Imports"})[change.source] || change.source;
    li.replaceChildren(item("span", "name", who),
                       item("span", change.safe ? "ready" : "muted", change.text));
  }

  // Gallery tiles: a badge with the photo's state. The gallery tells of every tile it makes or
  // draws anew (tiles come and go as it scrolls); a change of state finds its tile, if shown.
  const photoStates = new Map();  // "day/name" -> state

  function badge(li, day, name) {
    const state = photoStates.get(day + "/" + name);
    let node = li.querySelector(":scope > .upload-state");
    if (!state) {
      node?.remove();
      return;
    }
    if (!node) {
      node = item("div", "");
      li.append(node);
    }
    node.className = "upload-state " + state.state;
    node.textContent = SHOWN[state.state] || state.state;
    node.title = state.text;
    if (studio.delivery) studio.delivery.badge(node, state);
  }

  function showPhotoState(change) {
    photoStates.set(change.day + "/" + change.name, change);
    const li = studio.tileOf(change.day, change.name);
    if (li) badge(li, change.day, change.name);
    studio.refilter();
  }

  studio.onTile(badge);

  // The gallery's filter by copies: a photo no destination takes is "kept here only".
  const COPIES = {saved: "saved", waiting: "waiting", sending: "waiting", copied: "sent",
                  uploaded: "sent", failed: "failed"};
  studio.addFilter("Copies", [["", "All"], ["waiting", "Not sent yet"],
                              ["sent", "Sent and checked"], ["failed", "Failed"],
                              ["saved", "Kept here only"]],
                   (file, value) => (COPIES[photoStates.get(file.day + "/" + file.name)?.state] ||
                                     "saved") === value);

  async function load() {
    const response = await fetch("/api/uploads");
    if (!response.ok) {
      status.textContent = "The uploader is not running.";
      addButton.hidden = true;
      return;
    }
    addButton.hidden = !form.hidden;
    const snapshot = await response.json();
    for (const dest of snapshot.destinations) showDestination(dest);
    for (const [key, state] of Object.entries(snapshot.photos)) photoStates.set(key, state);
    for (const camera of snapshot.cameras) showCamera(camera);
    for (const state of Object.values(snapshot.photos)) {
      const li = studio.tileOf(state.day, state.name);
      if (li) badge(li, state.day, state.name);
    }
    studio.refilter();
    if (!snapshot.destinations.length) {
      status.textContent = "No destination yet: every photo is kept here only.";
    }
  }

  studio.on("upload", (change) => {
    if (change.kind === "photo") showPhotoState(change);
    else if (change.kind === "destination") {
      showDestination(change);
      status.textContent = "";
    } else if (change.kind === "destination_removed") removeDestination(change.id);
    else if (change.kind === "camera") showCamera(change);
  });
  // A fresh snapshot of the page (a reconnect) may have missed changes: ask again.
  // Each connection starts with one, so this is also the first load.
  studio.on("snapshot", () => {
    load().catch(() => { status.textContent = "The uploader is not running."; });
  });
})();

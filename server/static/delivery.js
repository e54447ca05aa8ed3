"use strict";
// The picture desk's part of the uploads panel: in the destination form, the caption template a
// destination embeds, its path template (with a preview) and which photos it takes; on each
// destination, its delivery report; on a photo sent before its caption changed, "Send again".
// The uploads panel calls studio.delivery at those places. Everything from the server (names,
// labels, templates' names, reasons) goes in with textContent.

(() => {
  function item(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function row(text, ...nodes) {
    const label = item("label", "upload-row");
    label.append(item("span", "", text), ...nodes);
    return label;
  }

  function localDay() {
    const now = new Date();
    const two = (n) => String(n).padStart(2, "0");
    return now.getFullYear() + "-" + two(now.getMonth() + 1) + "-" + two(now.getDate());
  }

  // The form's rows.
  const templateSelect = item("select");
  templateSelect.setAttribute("aria-label", "Caption template");
  const pathInput = item("input");
  pathInput.setAttribute("aria-label", "Path template");
  pathInput.placeholder = "as the inbox: day folder / photo's name";
  const pathPreview = item("span", "muted delivery-preview");
  pathPreview.setAttribute("aria-live", "polite");
  const takesSelect = item("select");
  takesSelect.setAttribute("aria-label", "Takes");
  for (const [value, text] of [["all", "All photos"], ["picks", "Picks only"],
                               ["stars", "At least N stars"]]) {
    const option = item("option", "", text);
    option.value = value;
    takesSelect.append(option);
  }
  const starsInput = item("input");
  starsInput.type = "number";
  starsInput.min = "1";
  starsInput.max = "5";
  starsInput.value = "3";
  starsInput.setAttribute("aria-label", "Stars at least");
  const starsRow = row("Stars at least", starsInput);

  function showTakes() { starsRow.hidden = takesSelect.value !== "stars"; }
  takesSelect.addEventListener("change", showTakes);

  // The destination's template until the list is in: a form saved before then keeps it.
  let chosenTemplate = null;
  let templatesLoaded = false;

  async function loadTemplates(chosen) {
    chosenTemplate = chosen === undefined ? null : chosen;
    templatesLoaded = false;
    const response = await fetch("/api/desk");
    const desk = response.ok ? await response.json() : {templates: []};
    const none = item("option", "", "None: the photo as it landed");
    none.value = "";
    templateSelect.replaceChildren(none);
    for (const template of desk.templates) {
      const option = item("option", "", template.name);
      option.value = String(template.id);
      templateSelect.append(option);
    }
    templateSelect.value = chosenTemplate === null ? "" : String(chosenTemplate);
    templatesLoaded = true;
  }

  // The path template's preview, on the newest photo of the gallery.
  let previewTimer = null;
  function previewPath() {
    clearTimeout(previewTimer);
    previewTimer = setTimeout(async () => {
      const text = pathInput.value.trim();
      const tile = document.querySelector("#gallery > li");
      if (!text || !tile || !tile.file) {
        pathPreview.textContent = "";
        return;
      }
      const day = tile.file.day;
      try {
        const answer = await studio.post("/api/desk/preview",
                                         {day, name: tile.file.name, path_template: text});
        pathPreview.textContent = answer.error ? answer.error : "e.g. " + answer.path;
      } catch (error) {
        pathPreview.textContent = error.message;
      }
    }, 250);
  }
  pathInput.addEventListener("input", previewPath);

  // The delivery report.
  const dialog = item("dialog", "delivery-report");
  dialog.setAttribute("aria-label", "Delivery report");
  const title = item("h2", "", "Delivery report");
  const dayInput = item("input");
  dayInput.type = "date";
  dayInput.setAttribute("aria-label", "Day of the report");
  const csvLink = item("a", "", "Download CSV");
  const jsonLink = item("a", "", "Download JSON");
  const close = item("button", "", "Close");
  close.type = "button";
  close.addEventListener("click", () => dialog.close());
  const summary = item("p", "muted");
  const table = item("table");
  const COLUMNS = [["inbox_name", "In the inbox"], ["delivered_name", "Delivered as"],
                   ["size", "Size"], ["sha256", "SHA-256 sent"], ["template", "Template"],
                   ["landed", "Landed"], ["sent", "Sent"], ["verified", "Verified"],
                   ["check", "Check"], ["attempts", "Attempts"], ["state", "State"]];
  const TIMES = new Set(["landed", "sent", "verified"]);
  const head = item("tr");
  for (const [, text] of COLUMNS) head.append(item("th", "", text));
  table.append(item("thead"), item("tbody"));
  table.tHead.append(head);
  const actions = item("p", "actions");
  actions.append(dayInput, csvLink, jsonLink, close);
  dialog.append(title, actions, summary, table);
  let reported = null;  // the destination whose report is open

  async function showReport() {
    const day = dayInput.value || localDay();
    const address = "/api/desk/report?destination=" + reported.id + "&day=" + day;
    csvLink.href = address + "&format=csv";
    jsonLink.href = address + "&format=json&download=1";
    const body = table.tBodies[0];
    body.replaceChildren();
    const response = await fetch(address);
    const answer = await response.json().catch(() => ({}));
    if (!response.ok) {
      summary.textContent = answer.error || "The report could not be made";
      return;
    }
    const counts = {};
    for (const photo of answer.photos) {
      counts[photo.state] = (counts[photo.state] || 0) + 1;
      const line = item("tr", photo.state);
      for (const [key] of COLUMNS) {
        let value = photo[key] === null || photo[key] === undefined ? "" : String(photo[key]);
        const full = value;
        if (key === "sha256") value = value.slice(0, 16) + (value ? "…" : "");
        if (TIMES.has(key)) value = value.slice(11, 19);  // the time of day; the title says all
        const cell = item("td", "", value);
        if (key === "sha256" || TIMES.has(key)) cell.title = full;
        if (key === "state" && photo.reason) cell.title = photo.reason;
        line.append(cell);
      }
      body.append(line);
    }
    summary.textContent = answer.photos.length ?
        Object.entries(counts).map(([state, count]) => count + " " + state).join(" · ") :
        "No photo of " + day + " for this destination.";
  }
  dayInput.addEventListener("change", () => { if (reported) showReport(); });

  function openReport(dest) {
    reported = dest;
    title.textContent = "Delivery report: " + dest.label;
    if (!dayInput.value) dayInput.value = localDay();
    if (!dialog.isConnected) document.body.append(dialog);
    dialog.showModal();
    showReport().catch((error) => { summary.textContent = error.message; });
  }

  studio.delivery = {
    formRows() {
      return [row("Caption template", templateSelect),
              row("Path template", pathInput, pathPreview),
              row("Takes", takesSelect), starsRow];
    },
    fill(dest) {
      loadTemplates(dest ? dest.caption_template : null).catch(() => {});
      pathInput.value = dest && dest.path_template || "";
      pathPreview.textContent = "";
      takesSelect.value = dest && dest.takes || "all";
      starsInput.value = String(dest && dest.min_stars || 3);
      showTakes();
    },
    spec() {
      const template = templatesLoaded ?
          (templateSelect.value ? Number(templateSelect.value) : null) : chosenTemplate;
      const spec = {caption_template: template,
                    path_template: pathInput.value.trim(), takes: takesSelect.value};
      if (spec.takes === "stars") spec.min_stars = parseInt(starsInput.value, 10) || 0;
      return spec;
    },
    actions(dest) {
      const button = item("button", "", "Delivery report");
      button.addEventListener("click", () => openReport(dest));
      const facts = [];
      if (dest.caption_template !== null && dest.caption_template !== undefined) {
        facts.push("captioned");
      }
      if (dest.takes === "picks") facts.push("picks only");
      if (dest.takes === "stars") facts.push("at least " + dest.min_stars + " stars");
      return facts.length ? [item("span", "muted", facts.join(" · ")), button] : [button];
    },
    // A badge on a gallery tile: a "Send again" for each copy sent before its caption changed.
    badge(node, state) {
      for (const copy of state.copies || []) {
        if (!copy.stale) continue;
        node.title += " · " + copy.label + ": sent before the caption changed";
        const again = item("button", "send-again", "Send again");
        again.title = copy.label + ": sent before the caption changed";
        again.addEventListener("click", (event) => {
          event.stopPropagation();
          again.disabled = true;
          const [day, ...rest] = (state.day + "/" + state.name).split("/");
          studio.post("/api/desk/send-again",
                      {destination: copy.destination, day, name: rest.join("/")})
              .catch((error) => { again.title = error.message; again.disabled = false; });
        });
        again.addEventListener("keydown", (event) => event.stopPropagation());
        node.append(again);
      }
    },
  };
})();

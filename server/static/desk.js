"use strict";
// The picture desk's panel: caption templates, edited with a live preview on one of today's
// photos; the template used for the shoot; the photographer's shortcut table. Every text here
// comes from the photographer or a camera and is shown with textContent only.

(() => {
  const panel = studio.addPanel("Captions and credits", {foldedAtFirst: true});
  const MULTILINE = new Set(["description", "instructions", "rights_usage", "keywords"]);
  const PREVIEW_DELAY_MS = 250;

  function node(tag, className, text) {
    const element = document.createElement(tag);
    if (className) element.className = className;
    if (text !== undefined) element.textContent = text;
    return element;
  }

  function labelled(text, control, id) {
    control.id = id;
    const label = node("label", "desk-row");
    label.append(node("span", "", text), control);
    return label;
  }

  let overview = null;  // the desk as GET /api/desk (or its "desk" push) last gave it
  let editing = null;  // the id of the template in the form; null: a new one
  let changed = false;  // the form holds edits not saved yet
  const inputs = new Map();  // field key -> its input

  // Which template.
  const pick = node("select");
  const newButton = node("button", "", "New template");
  newButton.type = "button";
  const pickRow = node("div", "desk-actions");
  pickRow.append(labelled("Template", pick, "desk-template"), newButton);

  // The template's form.
  const form = node("form", "desk-form");
  form.setAttribute("aria-label", "Caption template");
  const name = node("input");
  name.autocomplete = "off";
  const active = node("input");
  active.type = "checkbox";
  active.id = "desk-active";
  const activeLabel = node("label", "switch");
  activeLabel.append(active, " Use for this shoot");
  const help = node("p", "muted",
      "Variables: {date} {time} {year} {month} {day} {hour} {minute} {second} {camera} " +
      "{serial} {filename} {stem} {ext} {seq} {seq:4} {source}. Write {{ and }} for braces, " +
      "=code for a shortcut, ==code for the text =code.");
  help.id = "desk-help";
  const fieldsBox = node("div", "desk-fields");
  const save = node("button", "", "Save template");
  save.type = "submit";
  const remove = node("button", "", "Remove template");
  remove.type = "button";
  const buttons = node("div", "desk-actions");
  buttons.append(save, remove);
  const formError = node("p", "failed");
  formError.id = "desk-error";
  formError.setAttribute("role", "alert");
  const formStatus = node("p", "muted");
  formStatus.id = "desk-status";
  formStatus.setAttribute("role", "status");
  form.append(labelled("Template name", name, "desk-name"), activeLabel, help, fieldsBox,
              buttons, formError, formStatus);

  // The live preview.
  const photo = node("select");
  const preview = node("dl", "desk-preview");
  preview.id = "desk-preview";
  preview.setAttribute("aria-label", "Preview: what the photo's copy would carry");
  const previewError = node("p", "failed");
  previewError.id = "desk-preview-error";
  previewError.setAttribute("aria-live", "polite");
  const previewCut = node("ul", "list muted");
  previewCut.id = "desk-preview-cut";
  const previewBox = node("section", "desk-form");
  previewBox.setAttribute("aria-label", "Preview");
  previewBox.append(labelled("Preview on", photo, "desk-photo"), previewError, preview,
                    previewCut);

  // The shortcut table.
  const shortcuts = node("textarea");
  shortcuts.rows = 3;
  shortcuts.spellcheck = false;
  const saveShortcuts = node("button", "", "Save shortcuts");
  saveShortcuts.type = "submit";
  const shortcutsError = node("p", "failed");
  shortcutsError.id = "desk-shortcuts-error";
  shortcutsError.setAttribute("role", "alert");
  const shortcutsForm = node("form", "desk-form");
  shortcutsForm.setAttribute("aria-label", "Shortcuts");
  shortcutsForm.append(labelled("Shortcuts, one a line: code = text", shortcuts,
                                "desk-shortcuts"), saveShortcuts, shortcutsError);

  panel.append(pickRow, form, previewBox, shortcutsForm);

  function makeFields(fields) {
    for (const field of fields) {
      const input = node(MULTILINE.has(field.key) ? "textarea" : "input");
      if (input.tagName === "TEXTAREA") input.rows = 2;
      input.autocomplete = "off";
      input.spellcheck = false;
      input.dataset.key = field.key;
      const row = labelled(field.label, input, "desk-field-" + field.key);
      if (field.iim_bytes) {
        row.title = `IIM holds ${field.iim_bytes} bytes` +
                    (field.over_limit === "cut" ? "; a longer value is cut there (XMP keeps it all)"
                                                : "; a longer value is refused");
      }
      inputs.set(field.key, input);
      fieldsBox.append(row);
    }
  }

  function fieldTexts() {
    const texts = {};
    for (const [key, input] of inputs) if (input.value !== "") texts[key] = input.value;
    return texts;
  }

  function template(id) {
    return overview?.templates.find((t) => t.id === id) || null;
  }

  function fillForm(id) {
    editing = id;
    const shown = template(id);
    name.value = shown ? shown.name : "";
    for (const [key, input] of inputs) input.value = shown?.fields[key] ?? "";
    active.checked = shown !== null && overview.active === id;
    remove.hidden = shown === null;
    changed = false;
    formError.textContent = "";
    previewSoon();
  }

  function showOverview(value) {
    overview = value;
    if (!inputs.size) makeFields(value.fields);
    const chosen = editing === null ? "" : String(editing);
    pick.replaceChildren();
    const fresh = node("option", "", "(a new template)");
    fresh.value = "";
    pick.append(fresh);
    for (const t of value.templates) {
      const option = node("option", "", t.name + (value.active === t.id ? " (in use)" : ""));
      option.value = String(t.id);
      pick.append(option);
    }
    pick.value = [...pick.options].some((o) => o.value === chosen) ? chosen : "";
    if (editing !== null && template(editing) === null) editing = null;  // removed elsewhere
    if (!changed) fillForm(editing ?? (value.active ?? value.templates[0]?.id ?? null));
    pick.value = editing === null ? "" : String(editing);
    if (document.activeElement !== shortcuts) {
      shortcuts.value = Object.entries(value.shortcuts).map(([c, t]) => `${c} = ${t}`).join("\n");
    }
  }

  async function loadPhotos() {
    const response = await fetch("/api/gallery?limit=500");
    if (!response.ok) return;
    const gallery = await response.json();
    const chosen = photo.value;
    photo.replaceChildren();
    for (const file of gallery.files) {
      if (file.kind === "file") continue;
      const option = node("option", "", file.name);
      option.value = file.name;
      photo.append(option);
    }
    photo.dataset.day = gallery.day;
    if ([...photo.options].some((o) => o.value === chosen)) photo.value = chosen;
    if (photo.value !== chosen) previewSoon();
  }

  // Asked at each pause in typing; an answer to an older question is dropped.
  let timer = null;
  let asked = 0;
  // Only while the panel is open: folded, nothing is asked of the server until it opens again.
  let previewStale = false;
  function previewSoon() {
    clearTimeout(timer);
    if (panel.hidden) {
      previewStale = true;
      return;
    }
    timer = setTimeout(showPreview, PREVIEW_DELAY_MS);
  }
  panel.parentElement.querySelector("h2 .toggle").addEventListener("click", () => {
    if (!panel.hidden && previewStale) {
      previewStale = false;
      previewSoon();
    }
  });

  async function showPreview() {
    const question = ++asked;
    if (!photo.value) {
      preview.replaceChildren();
      previewError.textContent = "No photo today to preview on yet.";
      return;
    }
    let answer;
    try {
      answer = await studio.post("/api/desk/preview", {
        template: {fields: fieldTexts()}, day: photo.dataset.day, name: photo.value});
    } catch (error) {
      answer = {error: error.message};
    }
    if (question !== asked) return;
    previewError.textContent = answer.error || "";
    preview.replaceChildren();
    previewCut.replaceChildren();
    if (answer.error) return;
    for (const field of overview.fields) {
      const value = answer.values[field.key];
      if (value === undefined) continue;
      const term = node("dt", "", field.label);
      const text = node("dd", "", Array.isArray(value) ? value.join("; ") : value);
      text.dataset.key = field.key;
      preview.append(term, text);
    }
    for (const sentence of answer.cut) previewCut.append(node("li", "", sentence));
  }

  pick.addEventListener("change", () => fillForm(pick.value ? Number(pick.value) : null));
  newButton.addEventListener("click", () => { fillForm(null); pick.value = ""; name.focus(); });
  form.addEventListener("input", (event) => {
    changed = true;
    formStatus.textContent = "";
    if (event.target !== name && event.target !== active) previewSoon();
  });
  photo.addEventListener("change", previewSoon);
  photo.addEventListener("focus", loadPhotos);

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    formError.textContent = "";
    try {
      const body = {name: name.value, fields: fieldTexts()};
      const saved = editing === null
        ? await studio.post("/api/desk/templates", body)
        : await studio.post(`/api/desk/templates/${editing}`, {changes: body});
      editing = saved.id;
      const inUse = overview.active === saved.id;
      if (active.checked !== inUse) {
        await studio.post(`/api/desk/templates/${saved.id}`,
                          {action: active.checked ? "activate" : "deactivate"});
      }
      changed = false;
      showOverview(await (await fetch("/api/desk")).json());
      formStatus.textContent = `Saved “${saved.name}” (version ${saved.version}).`;
    } catch (error) {
      formError.textContent = error.message;
    }
  });

  // Removing asks twice: the first press only says what the second will do.
  remove.addEventListener("click", async () => {
    if (remove.dataset.armed !== "1") {
      remove.dataset.armed = "1";
      remove.textContent = "Press again to remove it";
      return;
    }
    delete remove.dataset.armed;
    remove.textContent = "Remove template";
    try {
      await studio.post(`/api/desk/templates/${editing}`, {action: "remove"});
      editing = null;
      changed = false;
      showOverview(await (await fetch("/api/desk")).json());
    } catch (error) {
      formError.textContent = error.message;
    }
  });
  remove.addEventListener("blur", () => {
    delete remove.dataset.armed;
    remove.textContent = "Remove template";
  });

  shortcutsForm.addEventListener("submit", async (event) => {
    event.preventDefault();
    shortcutsError.textContent = "";
    const table = {};
    for (const [number, line] of shortcuts.value.split("\n").entries()) {
      if (!line.trim()) continue;
      const equals = line.indexOf("=");
      if (equals < 0) {
        shortcutsError.textContent = `Line ${number + 1}: expected code = text`;
        return;
      }
      table[line.slice(0, equals).trim()] = line.slice(equals + 1).trim();
    }
    try {
      await studio.post("/api/desk/shortcuts", {shortcuts: table});
      shortcuts.blur();
      showOverview(await (await fetch("/api/desk")).json());
      previewSoon();
    } catch (error) {
      shortcutsError.textContent = error.message;
    }
  });

  studio.on("desk", showOverview);
  fetch("/api/desk").then((r) => r.json()).then(showOverview).then(loadPhotos);
})();

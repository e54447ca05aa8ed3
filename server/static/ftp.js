"use strict";
// The FTP receiver's panel: the switch that turns it on, and what to type into the camera.
// Cameras that log in appear among the cameras, their photos in the gallery, like USB ones;
// logins that are refused are listed here, in plain words.

(() => {
  const panel = studio.addPanel("FTP cameras (Wi-Fi, Ethernet)");

  function node(tag, className, text) {
    const element = document.createElement(tag);
    if (className) element.className = className;
    if (text !== undefined) element.textContent = text;
    return element;
  }

  function line(label, value, className) {
    const row = node("li");
    const text = node("span", className, value);
    row.append(node("span", "muted", label + ": "), text);
    return row;
  }

  const toggle = node("label", "switch");
  const enabled = node("input");
  enabled.type = "checkbox";
  enabled.id = "ftp-enabled";
  toggle.append(enabled, " Receive photos over FTP");

  const tlsLabel = node("label", "ftp-setting");
  const tls = node("select");
  tls.id = "ftp-tls";
  for (const [value, text] of [["offered", "TLS offered (FTPS or plain FTP)"],
                               ["required", "TLS required (FTPS only)"],
                               ["off", "Plain FTP only"]]) {
    const option = node("option", "", text);
    option.value = value;
    tls.append(option);
  }
  tlsLabel.append(node("span", "muted", "Security "), tls);

  // The port: changed here when another program holds it.
  const portForm = node("form", "ftp-setting");
  const portLabel = node("label");
  const port = node("input");
  port.id = "ftp-port";
  port.type = "number";
  port.min = "1";
  port.max = "65535";
  port.size = 6;
  portLabel.append(node("span", "muted", "Port "), port);
  const usePort = node("button", "", "Use this port");
  usePort.type = "submit";
  portForm.append(portLabel, " ", usePort);

  const status = node("p", "ftp-status");
  status.id = "ftp-status";
  status.setAttribute("role", "status");
  const warning = node("p", "muted");
  warning.id = "ftp-warning";
  const details = node("ul", "list");
  details.id = "ftp-details";
  const passwordRow = node("p");
  const showPassword = node("button", "", "Show password");
  showPassword.type = "button";
  const newPassword = node("button", "", "Make a new password");
  newPassword.type = "button";
  passwordRow.append(showPassword, " ", newPassword);
  const passwordError = node("p", "failed");
  passwordError.setAttribute("role", "alert");
  const refusalsTitle = node("h3", "ftp-subtitle", "Refused logins");
  const refusals = node("ul", "list ftp-refusals");
  refusals.id = "ftp-refusals";
  refusals.setAttribute("aria-live", "polite");
  refusals.setAttribute("aria-label", "Refused logins, newest first");
  panel.append(toggle, status, refusalsTitle, refusals, tlsLabel, portForm, warning, details,
               passwordRow, passwordError);

  let shownPassword = null;  // the password this page was given, shown in its row
  let last = null;

  function show(state) {
    last = state;
    enabled.checked = state.enabled;
    tls.value = state.tls;
    if (document.activeElement !== port) port.value = String(state.port);
    warning.textContent = state.tls === "required"
      ? "Cameras must use FTPS (FTP over TLS): passwords and photos travel encrypted."
      : "Plain FTP sends the password and the photos unencrypted: anyone on the same network " +
        "can read them. Choose FTPS (explicit TLS) in the camera if it offers it, or require " +
        "TLS here.";
    details.replaceChildren();
    passwordRow.hidden = !state.enabled;
    showPassword.hidden = !state.password_known;
    status.classList.toggle("failed", Boolean(state.failure));
    refusals.replaceChildren();
    for (const refusal of state.refusals || []) {
      const times = refusal.count > 1 ? ` (${refusal.count} times, last at ${refusal.time})`
                                      : ` (at ${refusal.time})`;
      refusals.append(node("li", refusal.reason === "locked_out" ? "failed" : "",
                           refusal.text + times));
    }
    refusalsTitle.hidden = refusals.hidden = !refusals.childElementCount;
    if (!state.enabled) {
      status.textContent = "Off: nothing listens on the network. Turn it on to send photos " +
        "from a camera's Wi-Fi or Ethernet transmitter.";
      return;
    }
    status.textContent = state.failure || (state.running ? "Listening for cameras."
                                                         : "Starting the FTP receiver…");
    const addresses = state.addresses.length ? state.addresses.join(", ")
                                             : "no network address found";
    const passwordLine = line("Password", "");
    if (shownPassword !== null) {
      passwordLine.lastChild.append(node("code", "", shownPassword));
    } else {
      passwordLine.lastChild.textContent = state.password_known ? "press Show password"
                                                                : "press Make a new password";
    }
    details.append(
      line("Server (this computer)", addresses),
      line("Port", String(state.port)),
      line("User", state.user),
      passwordLine,
      line("Passive mode", state.passive_ports
        ? `on, ports ${state.passive_ports[0]}–${state.passive_ports[1]}` : "on"),
      line("Security", {offered: "FTPS (explicit TLS) or plain FTP",
                        required: "FTPS (explicit TLS) only", off: "plain FTP"}[state.tls]));
    if (state.fingerprint) {
      details.append(line("Certificate SHA-256", state.fingerprint, "muted"));
    }
  }

  async function refresh() {
    const response = await fetch("/api/ftp");
    if (response.ok) show(await response.json());
  }

  async function configure(change = {}) {
    try {
      show(await studio.post("/api/ftp", {enabled: enabled.checked, tls: tls.value, ...change}));
    } catch (error) {
      status.textContent = "Could not change the FTP receiver: " + error.message;
    }
  }

  async function reveal(fresh) {
    if (fresh && !confirm("Make a new password? Cameras that use the old one must be given " +
                          "the new one.")) return;
    passwordError.textContent = "";
    try {
      const reply = await studio.post("/api/ftp/password", {new: fresh});
      shownPassword = reply.password;
      if (last) show(last);
      refresh();
    } catch (error) {
      passwordError.textContent = "Could not get the password: " + error.message;
    }
  }

  enabled.addEventListener("change", () => configure());
  tls.addEventListener("change", () => configure());
  portForm.addEventListener("submit", (e) => {
    e.preventDefault();
    const value = Number(port.value);
    if (!Number.isInteger(value) || value < 1 || value > 65535) {
      status.textContent = "A port is a whole number from 1 to 65535 (cameras often use 21 " +
        "or 2121; ports below 1024 need the administrator).";
      return;
    }
    enabled.checked = true;
    configure({port: value});
  });
  showPassword.addEventListener("click", () => reveal(false));
  newPassword.addEventListener("click", () => reveal(true));
  studio.on("ftp", show);
  refresh();
})();

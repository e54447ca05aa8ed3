"use strict";
// The FTP receiver's panel: the switch that turns it on, and what to type into the camera.
// Cameras that log in appear among the cameras, their photos in the gallery, like USB ones.

(() => {
  const panel = studio.addPanel("FTP cameras (Wi-Fi, Ethernet)");

  function line(label, value, className) {
    const row = document.createElement("li");
    const name = document.createElement("span");
    name.className = "muted";
    name.textContent = label + ": ";
    const text = document.createElement("span");
    if (className) text.className = className;
    text.textContent = value;
    row.append(name, text);
    return row;
  }

  const toggle = document.createElement("label");
  toggle.className = "switch";
  const enabled = document.createElement("input");
  enabled.type = "checkbox";
  enabled.id = "ftp-enabled";
  toggle.append(enabled, " Receive photos over FTP");

  const tlsLabel = document.createElement("label");
  tlsLabel.className = "switch";
  const tls = document.createElement("select");
  tls.id = "ftp-tls";
  for (const [value, text] of [["offered", "TLS offered (FTPS or plain FTP)"],
                               ["required", "TLS required (FTPS only)"],
                               ["off", "Plain FTP only"]]) {
    const option = document.createElement("option");
    option.value = value;
    option.textContent = text;
    tls.append(option);
  }
  tlsLabel.append(tls);

  const warning = document.createElement("p");
  warning.id = "ftp-warning";
  warning.className = "muted";
  const details = document.createElement("ul");
  details.id = "ftp-details";
  details.className = "list";
  const passwordRow = document.createElement("p");
  const showPassword = document.createElement("button");
  showPassword.textContent = "Show password";
  const newPassword = document.createElement("button");
  newPassword.textContent = "Make a new password";
  const password = document.createElement("code");
  password.id = "ftp-password";
  passwordRow.append(showPassword, " ", newPassword, " ", password);
  const status = document.createElement("p");
  status.className = "muted";
  panel.append(toggle, document.createElement("br"), tlsLabel, warning, details, passwordRow,
               status);

  function show(state) {
    enabled.checked = state.enabled;
    tls.value = state.tls;
    warning.textContent = state.tls === "required"
      ? "Cameras must use FTPS (FTP over TLS): passwords and photos travel encrypted."
      : "Plain FTP sends the password and the photos unencrypted: anyone on the same network " +
        "can read them. Choose FTPS (explicit TLS) in the camera if it offers it, or require " +
        "TLS here.";
    details.replaceChildren();
    passwordRow.hidden = !state.enabled;
    showPassword.hidden = !state.password_known;
    if (!state.enabled) {
      status.textContent = "Off: nothing listens on the network. Turn it on to send photos " +
        "from a camera's Wi-Fi or Ethernet transmitter.";
      return;
    }
    status.textContent = state.running ? "Listening for cameras."
                                       : "Starting the FTP receiver…";
    const addresses = state.addresses.length ? state.addresses.join(", ")
                                             : "no network address found";
    details.append(
      line("Server (this computer)", addresses),
      line("Port", String(state.port)),
      line("User", state.user),
      line("Password", state.password_known ? "press Show password"
                                            : "press Make a new password"),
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

  async function configure() {
    try {
      show(await studio.post("/api/ftp", {enabled: enabled.checked, tls: tls.value}));
    } catch (error) {
      status.textContent = "Could not change the FTP receiver: " + error.message;
    }
  }

  async function reveal(fresh) {
    if (fresh && !confirm("Make a new password? Cameras that use the old one must be given " +
                          "the new one.")) return;
    try {
      const reply = await studio.post("/api/ftp/password", {new: fresh});
      password.textContent = reply.password;
      refresh();
    } catch (error) {
      password.textContent = "Could not get the password: " + error.message;
    }
  }

  enabled.addEventListener("change", configure);
  tls.addEventListener("change", configure);
  showPassword.addEventListener("click", () => reveal(false));
  newPassword.addEventListener("click", () => reveal(true));
  studio.on("ftp", show);
  refresh();
})();

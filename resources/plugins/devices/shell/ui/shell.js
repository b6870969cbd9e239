// The shell page: the connected microphones, the profiles (shell modes) and the application's
// settings. Everything goes through the agent's protocol over the WebSocket.
(function () {
  "use strict";
  var UI = window.VeskUI;
  var el = UI.el;
  var t = UI.t;

  var $ = function (id) { return document.getElementById(id); };
  var shellState = null;
  var devices = [];
  var renaming = null;       // id of the mode whose name is being edited
  var openingDevice = null;  // id of the device the user opened
  var checkingUpdate = false; // the user asked for an update check and waits for its answer

  var agent = window.VeskAgent.connect({
    onOpen: function () { agent.send({ op: "uiReady", page: "shell" }); },
    onStatus: function (status) { UI.showConnection($("connection"), status); },
    onMessage: onMessage
  });

  function onMessage(m) {
    switch (m.op) {
      case "shellState":
        shellState = m.state || {};
        renderSettings();
        renderModes();
        break;
      case "deviceList":
        devices = Array.isArray(m.devices) ? m.devices : [];
        renderDevices();
        break;
      case "__navigate":
        if (typeof m.url === "string" && m.url.charAt(0) === "/") {
          window.location.href = UI.pageURL(m.url, openingDevice ? { deviceId: openingDevice } : null);
        }
        break;
      case "event":
        if (m.name === "deviceStatus" && m.payload && typeof m.payload.status === "string") {
          devices.forEach(function (d) { d.engineStatus = m.payload.status; });
          renderDevices();
        }
        break;
      case "diagnosticsBundle":
        notice("settings-notice", m.ok ? t("diag.ok") + (m.zipPath || m.path || "") : t("diag.fail"), !m.ok);
        break;
      case "updaterAck":
        // A failed check in the background (at start) is the application's business; one the
        // user asked for ends with its reason.
        if (m.ok === false) {
          if (checkingUpdate) notice("settings-notice", t("update.failed") + String(m.error || ""), true);
        } else if (m.hasUpdate) {
          notice("settings-notice", t("update.found") + String(m.availableVersion || ""), false);
        } else {
          notice("settings-notice", t("update.none"), false);
        }
        checkingUpdate = false;
        break;
    }
  }

  function notice(id, text, isError) {
    var node = $(id);
    node.textContent = text;
    node.classList.toggle("error", !!isError);
  }

  // -- microphones ------------------------------------------------------------------------------

  function renderDevices() {
    var list = $("devices");
    UI.clear(list);
    devices.forEach(function (d) {
      var name = typeof d.displayName === "string" && d.displayName ? d.displayName : String(d.deviceId || "");
      var status = typeof d.engineStatus === "string" ? d.engineStatus : "starting";
      list.appendChild(el("li", { "data-device-id": String(d.deviceId || "") }, [
        el("span", { class: "name", text: name }),
        el("span", { class: "badge " + (status === "online" ? "good" : "warn"), text: UI.engineStatusText(status) }),
        el("button", {
          type: "button", class: "primary", "aria-label": t("shell.open") + " " + name,
          onclick: function () {
            openingDevice = typeof d.deviceId === "string" ? d.deviceId : null;
            agent.send({ op: "openDevice", deviceId: d.deviceId });
          }
        }, t("shell.open"))
      ]));
    });
    $("no-device").hidden = devices.length > 0;
  }

  // -- profiles (shell modes) -------------------------------------------------------------------

  function modeName(id) {
    var mode = shellState && shellState.profiles ? shellState.profiles[id] : null;
    return mode && typeof mode.name === "string" && mode.name ? mode.name : id;
  }

  function renderModes() {
    var list = $("modes");
    UI.clear(list);
    var order = shellState && Array.isArray(shellState.profileOrder) ? shellState.profileOrder : [];
    order.forEach(function (id) {
      var active = id === shellState.activeProfile;
      var name = modeName(id);
      var item = el("li", { class: active ? "active" : "", "data-mode-id": id });
      if (renaming === id) {
        var input = el("input", { type: "text", value: name, "aria-label": t("shell.renamePrompt") });
        var save = function () {
          // Two profiles of one name could not be told apart in this list or the menu.
          var others = order.filter(function (other) { return other !== id; }).map(modeName);
          var problem = UI.nameProblem(input.value, others, false);
          if (problem) {
            notice("modes-notice", problem, true);
            input.focus();
            return;
          }
          agent.request({ op: "setProfileName", page: "shell", profile: id, newProfile: input.value.trim() }).then(function (ack) {
            if (ack.ok) {
              renaming = null;
              notice("modes-notice", "", false);
            } else {
              notice("modes-notice", UI.refusalText(ack), true);
            }
            renderModes();
          });
        };
        input.addEventListener("keydown", function (e) {
          if (e.key === "Enter") save();
          if (e.key === "Escape") { renaming = null; renderModes(); }
        });
        UI.append(item, [input,
          el("button", { type: "button", class: "primary", onclick: save }, t("shell.save")),
          el("button", { type: "button", onclick: function () { renaming = null; renderModes(); } }, t("shell.cancel"))]);
        list.appendChild(item);
        input.focus();
        input.select();
        return;
      }
      UI.append(item, [
        el("span", { class: "name", text: name }),
        active ? el("span", { class: "badge good", text: t("shell.active") }) : null,
        active ? null : el("button", {
          type: "button", "aria-label": t("shell.select") + " " + name,
          onclick: function () { agent.send({ op: "set", page: "shell", path: "/activeProfile", value: id }); }
        }, t("shell.select")),
        el("button", {
          type: "button", "aria-label": t("shell.rename") + " " + name,
          onclick: function () { renaming = id; renderModes(); }
        }, t("shell.rename")),
        deleteModeButton(id, name, order.length < 2)
      ]);
      list.appendChild(item);
    });
  }

  function deleteModeButton(id, name, disabled) {
    var button = el("button", { type: "button", class: "delete", "aria-label": t("shell.delete") + " " + name, disabled: disabled }, t("shell.delete"));
    UI.confirmAction(button, function () { agent.send({ op: "deleteProfile", page: "shell", profile: id }); });
    return button;
  }

  $("add-mode").addEventListener("click", function () {
    agent.send({ op: "addProfile", page: "shell" });
  });

  // -- settings ---------------------------------------------------------------------------------

  var languageSelect = $("language");
  UI.LANGUAGES.forEach(function (l) {
    languageSelect.appendChild(el("option", { value: l.code, text: l.name }));
  });

  function renderSettings() {
    var global = shellState.global || {};
    var language = typeof global.language === "string" ? global.language : "en";
    UI.setLanguage(language);
    languageSelect.value = UI.language();
    var level = typeof global.logLevel === "number" ? Math.min(3, Math.max(0, Math.round(global.logLevel))) : 2;
    $("log-level").value = String(level);
    $("launch-on-start").checked = global.launchOnStart === true;
    $("version").textContent = typeof shellState.appVersion === "string" ? shellState.appVersion : "–";
    var upgrade = global.update && global.update.upgradeCompleted;
    if (upgrade && typeof upgrade.from === "string") notice("settings-notice", t("update.upgraded") + upgrade.from, false);
    renderDevices();
  }

  function setGlobal(path, value) {
    return agent.request({ op: "set", page: "shell", path: path, value: value });
  }

  languageSelect.addEventListener("change", function () {
    var code = languageSelect.value;
    setGlobal("/global/language", code).then(function (ack) {
      if (ack.ok) {
        UI.setLanguage(code);
        renderModes();
        renderDevices();
      }
    });
  });
  $("log-level").addEventListener("change", function () {
    setGlobal("/global/logLevel", Number($("log-level").value));
  });
  $("launch-on-start").addEventListener("change", function () {
    // The reply is the stored wish; the login item's real state comes with the next shell state.
    setGlobal("/global/launchOnStart", $("launch-on-start").checked).then(function () {
      agent.send({ op: "uiReady", page: "shell" });
    });
  });
  $("export-diagnostics").addEventListener("click", function () {
    notice("settings-notice", "…", false);
    agent.send({ op: "exportDiagnostics" });
  });
  $("check-update").addEventListener("click", function () {
    notice("settings-notice", t("update.checking"), false);
    checkingUpdate = true;
    agent.send({ op: "runUpdater", background: false });
  });

  UI.setupWindowButtons($("window-buttons"));
  UI.setLanguage("en");
})();

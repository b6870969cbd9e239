// The Tarsel K4 page: the device and its engine, the scenes (device profiles), every processing
// stage with its parameters, the equaliser with its EQ profiles, the live level and delay, and
// the microphone test. Everything goes through the agent's protocol over the WebSocket; parameter
// changes carry "target": "apo" so that the agent hands them on to the engine.
(function () {
  "use strict";
  var UI = window.VeskUI;
  var S = window.VeskStages;
  var el = UI.el;
  var t = UI.t;
  var $ = function (id) { return document.getElementById(id); };

  var query = new URLSearchParams(window.location.search);
  var state = null;            // the last "state" payload, kept current with the deltas
  var controls = {};           // "<stage>/<param>" -> {set(value)} of the rendered controls
  var eqContainer = null;
  var mic = { captureId: null, recording: false, starting: false, timer: null, started: 0, failedId: null };

  var agent = window.VeskAgent.connect({
    onOpen: function () {
      var hello = { op: "uiReady", page: "device" };
      if (query.get("deviceId")) hello.deviceId = query.get("deviceId");
      agent.send(hello);
      agent.request({ op: "get", path: "/global/language" }).then(function (ack) {
        if (ack.ok && typeof ack.value === "string" && ack.value !== UI.language()) {
          UI.setLanguage(ack.value);
          renderStages();
          render();
          showEngineStatus(engineStatus);
        }
      });
    },
    onStatus: function (status) { UI.showConnection($("connection"), status); },
    onMessage: onMessage
  });

  function onMessage(m) {
    switch (m.op) {
      case "activeDevice": showDevice(m.device || {}); break;
      case "state": UI.setNameMaxChars(m.profileNameMaxChars); state = m.payload || null; render(); break;
      case "delta": applyDelta(m.changes); break;
      case "__navigate":
        if (typeof m.url === "string" && m.url.charAt(0) === "/") window.location.href = UI.pageURL(m.url);
        break;
      case "event":
        if (m.name === "runtimeParams") showRuntime(m.payload || {});
        else if (m.name === "deviceStatus" && m.payload) showEngineStatus(m.payload.status);
        break;
      case "micTest": micMessage(m); break;
    }
  }

  // -- device and engine ------------------------------------------------------------------------

  function showDevice(device) {
    var name = typeof device.displayName === "string" && device.displayName ? device.displayName : "VESK Tarsel K4";
    $("device-name").textContent = name;
    document.title = name;
    showEngineStatus(device.engineStatus);
  }

  var engineStatus = null;
  function showEngineStatus(status) {
    if (typeof status !== "string") return;
    engineStatus = status;
    var badge = $("engine-status");
    badge.textContent = UI.engineStatusText(status);
    badge.className = "badge " + (status === "online" ? "good" : "warn");
    badge.setAttribute("data-status", status);
    // Without a running engine nothing is measured: the last figures would be stale.
    if (status !== "online") showNoRuntime();
  }

  function showMeter(level) {
    var bar = $("meter-bar");
    bar.style.width = level.toFixed(1) + "%";
    // The colours belong to the meter's whole length (red only near full scale), not to the
    // bar's: the gradient is as wide as the meter however short the bar is.
    bar.style.backgroundSize = (level > 0.5 ? 10000 / level : 20000).toFixed(1) + "% 100%";
  }
  function showNoRuntime() {
    showMeter(0);
    $("meter").setAttribute("aria-valuenow", "0");
    $("meter").setAttribute("aria-valuetext", "0%");
    $("delay").textContent = "–";
    $("dsp-time").textContent = "–";
  }

  var lastMeterAria = 0;
  function showRuntime(payload) {
    var meter = payload.meter || {};
    var level = typeof meter.outputPeak === "number" ? meter.outputPeak : meter.inputPeak;
    if (typeof level === "number" && isFinite(level)) {
      level = Math.max(0, Math.min(100, level));
      showMeter(level);
      var now = Date.now();
      // Assistive technology reads the value on demand; twice a second is plenty.
      if (now - lastMeterAria > 500) {
        lastMeterAria = now;
        $("meter").setAttribute("aria-valuenow", String(Math.round(level)));
        $("meter").setAttribute("aria-valuetext", Math.round(level) + "%");
      }
    }
    // A take the engine could not write (a full disk, say) ends at once, with the engine's reason.
    var take = payload.micTest;
    if (take && mic.recording && mic.captureId && take.captureId === mic.captureId &&
        typeof take.error === "string" && take.error) {
      micFailed(/space/i.test(take.error) ? t("mic.diskFull") : t("mic.saveFailed"));
    }
    var delay = payload.delay || {};
    if (typeof delay.bufMs === "number") $("delay").textContent = delay.bufMs.toFixed(1) + " ms";
    if (typeof delay.totalMs === "number") $("dsp-time").textContent = delay.totalMs.toFixed(2) + " ms";
  }

  $("back").addEventListener("click", function () { agent.send({ op: "openShell" }); });

  // -- state ------------------------------------------------------------------------------------

  function activeId() { return state ? state.activeProfile : null; }
  function activeProfile() {
    return state && state.profiles && state.profiles[state.activeProfile] ? state.profiles[state.activeProfile] : null;
  }

  function setAtPath(root, pieces, value) {
    var node = root;
    for (var i = 0; i < pieces.length - 1; i++) {
      var key = pieces[i];
      if (node[key] === null || typeof node[key] !== "object") node[key] = /^[0-9]+$/.test(pieces[i + 1]) ? [] : {};
      node = node[key];
    }
    node[pieces[pieces.length - 1]] = value;
  }

  function applyDelta(changes) {
    if (!state || !Array.isArray(changes)) return;
    var eqTouched = false;
    changes.forEach(function (c) {
      if (typeof c.path !== "string") return;
      var pieces = c.path.split("/").filter(function (p) { return p !== ""; });
      if (pieces[0] !== "profiles" || pieces.length < 3) return;
      if (isOwnEcho(c.path, c.value)) return;
      state.profiles = state.profiles || {};
      setAtPath(state, pieces, c.value);
      if (pieces[1] !== activeId()) return;
      if (pieces[2] === "EqChain" && pieces[3] !== "enable") { eqTouched = true; return; }
      var control = controls[pieces.slice(2).join("/")];
      if (control) control.set(c.value);
    });
    if (eqTouched) renderEq();
  }

  function render() {
    if (!state) return;
    renderProfiles();
    var profile = activeProfile() || {};
    S.STAGES.forEach(function (stage) {
      var values = profile[stage.key] || {};
      Object.keys(controls).forEach(function (path) {
        var parts = path.split("/");
        if (parts[0] !== stage.key) return;
        var value = values[parts[1]];
        if (value === undefined && stage.defaults) value = stage.defaults[parts[1]];
        controls[path].set(value);
      });
    });
    renderEq();
  }

  // -- scenes (device profiles) -----------------------------------------------------------------

  // A profile is listed under its id, which is the name the user gave it; profiles seeded from
  // the default configuration carry their name as a member beside a generated id.
  function profileName(id) {
    var p = state.profiles ? state.profiles[id] : null;
    if (p && p.id === id && typeof p.name === "string" && p.name) return p.name;
    return id;
  }
  function isTruthy(v) { return v === true || (typeof v === "number" && v !== 0); }

  function renderProfiles() {
    var list = $("profiles");
    UI.clear(list);
    var order = Array.isArray(state.profileNames) ? state.profileNames : [];
    order.forEach(function (id) {
      var active = id === state.activeProfile;
      var name = profileName(id);
      var preset = state.profiles && state.profiles[id] && isTruthy(state.profiles[id].isPreset);
      list.appendChild(el("li", { class: active ? "active" : "", "data-profile-id": id }, [
        el("button", {
          type: "button", class: "name", "aria-pressed": active ? "true" : "false",
          onclick: function () { if (!active) agent.send({ op: "setProfile", profile: id }); }
        }, name),
        preset ? el("span", { class: "badge", text: t("dev.preset") }) : null
      ]));
    });
    var current = activeProfile();
    $("delete-profile").disabled = !current || isTruthy(current.isPreset) || order.length < 2;
  }

  // The names the list shows: a new scene or a copy must not look like one of them.
  function shownNames() {
    return (state && Array.isArray(state.profileNames) ? state.profileNames : []).map(profileName);
  }
  // "<name> copy" in the page's language, shortened so that it fits the name limit, numbered
  // when the list shows it already.
  function copyName(source) {
    var base = profileName(source).replace(/[\/~]/g, "-");
    var taken = shownNames();
    for (var n = 0; ; n++) {
      var ending = t("dev.copySuffix") + (n ? " (" + n + ")" : "");
      var room = UI.nameMaxChars() - UI.nameLength(ending);
      var name = Array.from(base).slice(0, room).join("").trim() + ending;
      if (taken.indexOf(name) < 0) return name;
    }
  }
  // The reason of the last refusal stays under the buttons until the next success.
  function profileNotice(text) {
    var node = $("profiles-notice");
    node.textContent = text;
    node.classList.toggle("error", !!text);
  }
  function profileDone(ack) {
    if (ack.ok) {
      $("profile-name").value = "";
      profileNotice("");
    } else {
      profileNotice(UI.refusalText(ack));
    }
  }
  // The name the field asks for ("" when it is empty: the agent or the page makes one up), or
  // null after saying why it cannot be used.
  function wantedName() {
    var text = $("profile-name").value;
    if (text === "") return "";
    var problem = UI.nameProblem(text, shownNames(), true);
    if (problem) {
      profileNotice(problem);
      return null;
    }
    return text.trim();
  }

  $("add-profile").addEventListener("click", function () {
    var name = wantedName();
    if (name === null) return;
    var message = { op: "addProfile" };
    if (name) message.profile = name;
    agent.request(message).then(profileDone);
  });
  $("copy-profile").addEventListener("click", function () {
    var name = wantedName();
    if (name === null || !state) return;
    var source = state.activeProfile;
    agent.request({ op: "copyProfile", profile: source, newProfile: name || copyName(source) }).then(profileDone);
  });
  UI.confirmAction($("delete-profile"), function () {
    if (!state) return;
    agent.request({ op: "deleteProfile", profile: state.activeProfile }).then(function (ack) {
      if (ack.ok) profileNotice("");
      else profileNotice(UI.refusalText(ack));
    });
  });

  // -- processing stages ------------------------------------------------------------------------

  // The values this page sent lately, per store path: the agent's echo of one of them is older
  // than what the control shows (the user went on meanwhile) and must not move it back.
  var OWN_ECHO_MS = 5000;
  var ownValues = {};
  function rememberOwn(path, value) {
    var now = Date.now();
    var list = (ownValues[path] || []).filter(function (v) { return now - v.time < OWN_ECHO_MS; });
    list.push({ text: JSON.stringify(value), time: now });
    ownValues[path] = list.slice(-64);
  }
  function isOwnEcho(path, value) {
    var list = ownValues[path];
    if (!list) return false;
    var now = Date.now();
    var text = JSON.stringify(value);
    return list.some(function (v) { return now - v.time < OWN_ECHO_MS && v.text === text; });
  }

  // One "set" per path at most every 120 ms while a slider moves, the last value always going out:
  // the agent applies a change after a 60 ms pause, so a drag is heard while the hand moves.
  var SEND_INTERVAL_MS = 120;
  var pendingSets = {};
  function sendParam(relativePath, value) {
    if (!state) return;
    var path = "/profiles/" + state.activeProfile + "/" + relativePath;
    rememberOwn(path, value);
    var entry = pendingSets[path];
    if (entry) { entry.value = value; return; }
    agent.request({ op: "set", path: path, value: value, target: "apo" }).then(function (ack) {
      paramAnswered(relativePath, path, ack);
    });
    pendingSets[path] = entry = { value: undefined };
    setTimeout(function () {
      delete pendingSets[path];
      if (entry.value !== undefined) sendParam(relativePath, entry.value);
    }, SEND_INTERVAL_MS);
  }

  // A refused change: the stage says why and its control goes back to what the agent holds. A
  // dropped connection is the banner's to tell; the state comes again with the next login.
  function paramAnswered(relativePath, path, ack) {
    var stageKey = relativePath.split("/")[0];
    if (ack.ok) {
      stageNotice(stageKey, "");
      return;
    }
    if (!ack.code && (ack.error === "offline" || ack.error === "disconnected")) return;
    stageNotice(stageKey, UI.refusalText(ack));
    delete ownValues[path];
    agent.request({ op: "get", path: path }).then(function (stored) {
      if (!stored.ok || !state || path !== "/profiles/" + state.activeProfile + "/" + relativePath) return;
      setAtPath(state, path.split("/").filter(function (p) { return p !== ""; }), stored.value);
      if (stageKey === "EqChain" && relativePath !== "EqChain/enable") renderEq();
      else if (controls[relativePath]) controls[relativePath].set(stored.value);
    });
  }
  function stageNotice(stageKey, text) {
    var node = document.querySelector('.stage[data-stage="' + stageKey + '"] .stage-notice');
    if (!node) return;
    node.textContent = text;
    node.classList.toggle("error", !!text);
  }

  // "On" or "Off" beside a switch, following it (and the page's language).
  function switchLabel(input, attrs) {
    var text = el("span");
    var label = el("label", attrs, [input, " ", text]);
    label.update = function () {
      var key = input.checked ? "dev.on" : "dev.off";
      text.setAttribute("data-t", key);
      text.textContent = t(key);
    };
    input.addEventListener("change", label.update);
    label.update();
    return label;
  }

  function format(value, step) {
    if (typeof value !== "number") return "–";
    var decimals = step >= 1 ? 0 : step >= 0.1 ? 1 : 2;
    return value.toFixed(decimals);
  }

  var idCounter = 0;
  function flagControl(stageKey, key, labelText) {
    var id = "c" + idCounter++;
    var input = el("input", { type: "checkbox", id: id, "data-path": stageKey + "/" + key });
    input.addEventListener("change", function () { sendParam(stageKey + "/" + key, input.checked ? 1 : 0); });
    controls[stageKey + "/" + key] = { set: function (v) { input.checked = isTruthy(v); } };
    return [el("label", { for: id, text: labelText }), input, el("span")];
  }

  function sliderControl(stageKey, spec, labelText) {
    var key = spec[0], min = spec[1], max = spec[2], step = spec[3];
    var id = "c" + idCounter++;
    var input = el("input", { type: "range", id: id, min: String(min), max: String(max), step: String(step), "data-path": stageKey + "/" + key });
    var output = el("output", { for: id, text: "–" });
    input.addEventListener("input", function () {
      var value = Number(input.value);
      output.textContent = format(value, step);
      input.setAttribute("aria-valuetext", format(value, step));
      sendParam(stageKey + "/" + key, value);
    });
    controls[stageKey + "/" + key] = {
      set: function (v) {
        if (typeof v !== "number" || document.activeElement === input && input.matches(":active")) return;
        input.value = String(v);
        output.textContent = format(v, step);
        input.setAttribute("aria-valuetext", format(v, step));
      }
    };
    return [el("label", { for: id, text: labelText }), input, output];
  }

  function renderStages() {
    var root = $("stages");
    UI.clear(root);
    controls = {};
    S.STAGES.forEach(function (stage) {
      var bodyId = "stage-" + stage.key;
      var enableId = "enable-" + stage.key;
      var body = el("div", { class: "params", id: bodyId, hidden: true });
      var toggle = el("button", { type: "button", class: "stage-toggle", "aria-expanded": "false", "aria-controls": bodyId },
        el("h3", { text: t("stage." + stage.key) }));
      toggle.addEventListener("click", function () {
        var open = toggle.getAttribute("aria-expanded") !== "true";
        toggle.setAttribute("aria-expanded", open ? "true" : "false");
        body.hidden = !open;
      });
      var enable = el("input", { type: "checkbox", id: enableId, "data-path": stage.key + "/enable" });
      var onOff = switchLabel(enable, { for: enableId, class: "stage-on" });
      var wrapper = el("div", { class: "stage", "data-stage": stage.key }, [
        el("div", { class: "stage-head" }, [toggle, onOff]),
        el("p", { class: "notice stage-notice", role: "status", "aria-live": "polite" }),
        body
      ]);
      enable.setAttribute("aria-label", t("stage." + stage.key));
      enable.addEventListener("change", function () {
        sendParam(stage.key + "/enable", enable.checked ? 1 : 0);
        wrapper.classList.toggle("off", !enable.checked);
      });
      controls[stage.key + "/enable"] = {
        set: function (v) { enable.checked = isTruthy(v); onOff.update(); wrapper.classList.toggle("off", !enable.checked); }
      };
      stage.params.forEach(function (spec) {
        var label = S.paramLabel(spec[0], UI.language());
        UI.append(body, spec.length === 1 ? flagControl(stage.key, spec[0], label) : sliderControl(stage.key, spec, label));
      });
      if (stage.eq) {
        eqContainer = el("div", { class: "eq", style: "grid-column: 1 / -1" });
        body.appendChild(eqContainer);
      }
      root.appendChild(wrapper);
    });
  }

  // -- equaliser --------------------------------------------------------------------------------

  function eqChain() {
    var p = activeProfile();
    return p && p.EqChain && typeof p.EqChain === "object" ? p.EqChain : {};
  }
  function eqOrder(eq) {
    return Array.isArray(eq.eqProfilesOrder) ? eq.eqProfilesOrder.filter(function (x) { return typeof x === "string"; }) : [];
  }
  function activeEq(eq) {
    var profiles = eq.eqProfiles && typeof eq.eqProfiles === "object" ? eq.eqProfiles : {};
    var id = typeof eq.activeEqProfileId === "string" ? eq.activeEqProfileId : "";
    return profiles[id] && typeof profiles[id] === "object" ? { id: id, profile: profiles[id] } : null;
  }
  function newEqId() {
    var bytes = new Uint8Array(6);
    window.crypto.getRandomValues(bytes);
    return "eq-" + Array.prototype.map.call(bytes, function (b) { return (b + 256).toString(16).slice(1); }).join("");
  }
  function clone(v) { return JSON.parse(JSON.stringify(v)); }

  // A new EQ profile holding the given bands becomes the active one, in one batch.
  function createEqProfile(bands) {
    var eq = eqChain();
    var id = newEqId();
    var base = "/profiles/" + state.activeProfile + "/EqChain/";
    var order = eqOrder(eq).concat([id]);
    var changes = [
      { path: base + "eqProfiles/" + id, value: { id: id, name: "EQ " + order.length, isPreset: 0, bands: bands } },
      { path: base + "eqProfilesOrder", value: order },
      { path: base + "activeEqProfileId", value: id }
    ];
    changes.forEach(function (c) { rememberOwn(c.path, c.value); });
    agent.request({ op: "setBatch", target: "apo", args: { changes: changes } }).then(function (ack) {
      paramAnswered("EqChain", base.slice(0, -1), ack);
    });
    // Taken into the model at once: the next edits of a drag go to the new profile (the agent
    // handles requests in order) instead of making one profile each.
    changes.forEach(function (c) {
      setAtPath(state, c.path.split("/").filter(function (p) { return p !== ""; }), clone(c.value));
    });
  }

  // A band edit changes the active EQ profile; with none, or a preset (which stays as shipped),
  // it makes a new EQ profile from the bands shown, with the edit. Moving a control of a band
  // that is off switches the band on: the user means to hear the change.
  function sendBand(index, key, value) {
    var eq = eqChain();
    var current = activeEq(eq);
    var editable = current && Array.isArray(current.profile.bands) && !isTruthy(current.profile.isPreset);
    var bands = editable ? current.profile.bands
      : clone(current && Array.isArray(current.profile.bands) ? current.profile.bands : S.DEFAULT_BANDS);
    var switchOn = key !== "enable" && !isTruthy(bands[index].enable);
    bands[index][key] = value;
    if (switchOn) {
      bands[index].enable = 1;
      var box = $("eq-" + index + "-enable");
      if (box) {
        box.checked = true;
        box.parentElement.update();
      }
    }
    if (!editable) {
      createEqProfile(bands);
      return;
    }
    var base = "EqChain/eqProfiles/" + current.id + "/bands/" + index + "/";
    sendParam(base + key, value);
    if (switchOn) sendParam(base + "enable", 1);
  }

  var FREQ_STEPS = 1000;
  function freqToPos(f) { return Math.round(FREQ_STEPS * Math.log(Math.max(20, Math.min(20000, f)) / 20) / Math.log(1000)); }
  function posToFreq(p) { var f = 20 * Math.pow(1000, p / FREQ_STEPS); return f < 100 ? Math.round(f * 10) / 10 : Math.round(f); }
  function freqText(f) { return f >= 1000 ? (f / 1000).toFixed(f >= 10000 ? 1 : 2) + " kHz" : Math.round(f) + " Hz"; }

  function bandSlider(index, key, label, value, min, max, step, toPos, fromPos, text) {
    var id = "eq-" + index + "-" + key;
    var input = el("input", { type: "range", id: id, min: String(toPos ? 0 : min), max: String(toPos ? FREQ_STEPS : max),
      step: String(toPos ? 1 : step), value: String(toPos ? toPos(value) : value), "data-band": String(index), "data-key": key });
    var output = el("output", { for: id, class: "value", text: text(value) });
    input.setAttribute("aria-valuetext", text(value));
    input.addEventListener("input", function () {
      var v = fromPos ? fromPos(Number(input.value)) : Number(input.value);
      output.textContent = text(v);
      input.setAttribute("aria-valuetext", text(v));
      sendBand(index, key, v);
    });
    input.addEventListener("change", function () { setTimeout(renderEq, 0); });
    return [el("label", { for: id, text: label }), input, output];
  }

  function renderEq() {
    if (!eqContainer || !state) return;
    // Leave the bands alone while one of them is being dragged; the model already holds its value
    // and the bands are drawn again when the drag ends.
    var focused = document.activeElement;
    if (eqContainer.contains(focused) && focused.type === "range" && focused.matches(":active")) return;
    var focusedId = eqContainer.contains(document.activeElement) ? document.activeElement.id : null;
    UI.clear(eqContainer);
    var eq = eqChain();
    var order = eqOrder(eq);
    var current = activeEq(eq);
    var base = "/profiles/" + state.activeProfile + "/EqChain/";

    var select = el("select", { id: "eq-profile" });
    if (!current) select.appendChild(el("option", { value: "", text: t("eq.none") }));
    order.forEach(function (id) {
      var p = eq.eqProfiles && eq.eqProfiles[id];
      var name = p && typeof p.name === "string" && p.name ? p.name : id;
      select.appendChild(el("option", { value: id, text: name + (p && isTruthy(p.isPreset) ? " (" + t("dev.preset") + ")" : "") }));
    });
    select.value = current ? current.id : "";
    select.addEventListener("change", function () {
      if (!select.value) return;
      agent.request({ op: "set", path: base + "activeEqProfileId", value: select.value, target: "apo" }).then(function (ack) {
        paramAnswered("EqChain/activeEqProfileId", base + "activeEqProfileId", ack);
      });
    });
    var preset = current && isTruthy(current.profile.isPreset);
    eqContainer.appendChild(el("div", { class: "row" }, [
      el("label", { for: "eq-profile", text: t("eq.profile") }), select,
      el("button", { type: "button", id: "eq-add", onclick: function () {
        createEqProfile(clone(current && Array.isArray(current.profile.bands) ? current.profile.bands : S.DEFAULT_BANDS));
      } }, t("eq.add")),
      eqDeleteButton(current, preset, order),
      el("button", { type: "button", id: "eq-reset", disabled: !current || preset, onclick: function () {
        agent.send({ op: "resetEqProfile", args: { profile: state.activeProfile, eqProfile: current.id } });
      } }, t("eq.reset"))
    ]));

    var bands = current && Array.isArray(current.profile.bands) ? current.profile.bands : S.DEFAULT_BANDS;
    var grid = el("div", { class: "eq-bands", role: "group", "aria-label": t("eq.title") });
    for (var i = 0; i < 7; i++) {
      var band = bands[i] && typeof bands[i] === "object" ? bands[i] : S.DEFAULT_BANDS[i];
      grid.appendChild(bandColumn(i, band));
    }
    eqContainer.appendChild(grid);
    if (focusedId && $(focusedId)) $(focusedId).focus();
  }

  function eqDeleteButton(current, preset, order) {
    var button = el("button", { type: "button", id: "eq-delete", disabled: !current || preset || order.length < 2 }, t("eq.delete"));
    UI.confirmAction(button, function () {
      agent.send({ op: "deleteEqProfile", args: { profile: state.activeProfile, eqProfile: current.id } });
    });
    return button;
  }

  function bandColumn(i, band) {
    var type = S.BAND_TYPES.indexOf(band.type) >= 0 ? band.type : "peaking";
    var enableId = "eq-" + i + "-enable";
    var enable = el("input", { type: "checkbox", id: enableId, checked: isTruthy(band.enable) });
    enable.addEventListener("change", function () { sendBand(i, "enable", enable.checked ? 1 : 0); });
    var typeId = "eq-" + i + "-type";
    var typeSelect = el("select", { id: typeId });
    S.BAND_TYPES.forEach(function (bt) { typeSelect.appendChild(el("option", { value: bt, text: t("eq." + bt) })); });
    typeSelect.value = type;
    typeSelect.addEventListener("change", function () { sendBand(i, "type", typeSelect.value); });
    var r = S.BAND_RANGES;
    var freq = typeof band.freq === "number" ? band.freq : 1000;
    var gain = typeof band.gainDb === "number" ? band.gainDb : 0;
    var shelf = type === "low_shelf" || type === "high_shelf";
    var widthKey = shelf ? "s" : "q";
    var width = typeof band[widthKey] === "number" ? band[widthKey] : shelf ? 1 : 0.707;
    var column = el("div", { class: "eq-band", "data-band": String(i) }, [
      el("h3", { text: t("eq.band") + " " + (i + 1) }),
      switchLabel(enable, { for: enableId }),
      el("label", { for: typeId, text: t("eq.type") }), typeSelect
    ]);
    UI.append(column, bandSlider(i, "freq", t("eq.freq"), freq, r.freq[0], r.freq[1], 1, freqToPos, posToFreq, freqText));
    UI.append(column, bandSlider(i, "gainDb", t("eq.gain"), gain, r.gainDb[0], r.gainDb[1], r.gainDb[2], null, null,
      function (v) { return (v > 0 ? "+" : "") + v.toFixed(1) + " dB"; }));
    UI.append(column, bandSlider(i, widthKey, t("eq." + widthKey), width, r[widthKey][0], r[widthKey][1], r[widthKey][2], null, null,
      function (v) { return v.toFixed(2); }));
    return column;
  }

  // -- microphone test --------------------------------------------------------------------------

  function micStatus(text, isError) {
    var node = $("mic-status");
    node.textContent = text;
    node.classList.toggle("error", !!isError);
  }
  function micButtons() {
    $("mic-record").disabled = mic.recording;
    $("mic-stop").disabled = !mic.recording;
    $("mic-render").hidden = !mic.captureId || mic.recording;
  }
  function stopTimer() {
    if (mic.timer) clearInterval(mic.timer);
    mic.timer = null;
  }
  // The take being recorded failed: there is nothing to play or process again.
  function micFailed(reason) {
    stopTimer();
    mic.recording = false;
    mic.failedId = mic.captureId;
    mic.captureId = null;
    $("mic-players").hidden = true;
    micStatus(t("mic.error") + reason, true);
    micButtons();
  }

  // The reasons of the agent's take failures; the message beside the code is for developers.
  var MIC_FAILURES = {
    ERR_ENGINE_STOPPED: "mic.engineStopped", ERR_CAPTURE_TIMEOUT: "mic.noAudio", ERR_CAPTURE_EMPTY: "mic.empty",
    ERR_CAPTURE_UNREADABLE: "mic.saveFailed", ERR_RENDER_FAILED: "mic.renderFailed", ERR_UNKNOWN_CAPTURE: "mic.gone",
    ERR_CAPTURE_FAILED: "mic.startFailed", ERR_DISCONNECTED: "mic.noEngine", ERR_NOT_READY: "mic.noEngine"
  };
  function micReason(m) {
    return Object.prototype.hasOwnProperty.call(MIC_FAILURES, m.code) ? t(MIC_FAILURES[m.code]) : UI.refusalText(m);
  }

  // The take's length in whole seconds within what the engine records; a value outside (or none)
  // is put right in the field, and the page says so.
  var TAKE_SECONDS = { min: 1, max: 15, initial: 5 };
  function takeSeconds() {
    var field = $("mic-seconds");
    var typed = field.value.trim() === "" ? NaN : Number(field.value);
    var seconds = isFinite(typed) ? Math.max(TAKE_SECONDS.min, Math.min(TAKE_SECONDS.max, Math.round(typed))) : TAKE_SECONDS.initial;
    var note = $("mic-seconds-note");
    if (seconds !== typed) {
      field.value = String(seconds);
      note.textContent = UI.tf("mic.clamped", { min: TAKE_SECONDS.min, max: TAKE_SECONDS.max, n: seconds });
    } else {
      note.textContent = "";
    }
    return seconds;
  }
  $("mic-seconds").addEventListener("change", takeSeconds);

  $("mic-record").addEventListener("click", function () {
    var seconds = takeSeconds();
    mic.recording = true;
    mic.starting = true;
    mic.captureId = null;
    $("mic-players").hidden = true;
    micButtons();
    micStatus(t("mic.recording"), false);
    agent.send({ op: "micTest", action: "start", durationMs: seconds * 1000 });
  });
  $("mic-stop").addEventListener("click", function () {
    agent.send({ op: "micTest", action: "stop" });
  });
  $("mic-render").addEventListener("click", function () {
    if (mic.captureId) agent.send({ op: "micTest", action: "render", captureId: mic.captureId });
    micStatus(t("mic.finishing"), false);
  });

  function micMessage(m) {
    if (m.event === "ack") {
      // Only the answer to this page's own Record names its take; another start while it records
      // (sent twice, or from elsewhere) is the agent's to refuse, and its refusal is not this take's.
      if (m.action === "start") {
        if (!mic.starting) return;
        mic.starting = false;
      }
      if (m.ok === false) {
        if (m.action === "start") { mic.recording = false; stopTimer(); micButtons(); }
        if (m.code === "ERR_UNKNOWN_CAPTURE") { mic.captureId = null; micButtons(); }
        micStatus(t("mic.error") + micReason(m), true);
      } else if (m.action === "start") {
        mic.captureId = typeof m.captureId === "string" ? m.captureId : null;
        mic.started = Date.now();
        var total = typeof m.durationMs === "number" ? m.durationMs : 15000;
        stopTimer();
        mic.timer = setInterval(function () {
          var elapsed = Math.min(total, Date.now() - mic.started);
          micStatus(elapsed >= total ? t("mic.finishing") : t("mic.recording") + (elapsed / 1000).toFixed(1) + " / " + (total / 1000).toFixed(0) + " s", false);
          if (elapsed >= total) stopTimer();
        }, 200);
      } else if (m.action === "stop") {
        stopTimer();
        micStatus(t("mic.finishing"), false);
      }
      return;
    }
    if (typeof m.captureId === "string" && mic.captureId && m.captureId !== mic.captureId) return;
    // The agent's own verdict on a take already reported failed comes later and says less.
    if (typeof m.captureId === "string" && m.captureId === mic.failedId) return;
    if (m.event === "ready") {
      stopTimer();
      mic.recording = false;
      mic.captureId = m.captureId;
      $("mic-before").src = m.aUrl;
      $("mic-after").src = m.bUrl;
      $("mic-players").hidden = false;
      micStatus(t("mic.ready") + ((Number(m.durationMs) || 0) / 1000).toFixed(1) + " s", false);
      micButtons();
    } else if (m.event === "rendered") {
      $("mic-after").src = m.bUrl;
      micStatus(t("mic.ready") + t("mic.after"), false);
    } else if (m.event === "error") {
      // A take that failed while it was recorded is gone; a failed render leaves the take to
      // process again.
      if (mic.recording) {
        micFailed(micReason(m));
        return;
      }
      micStatus(t("mic.error") + micReason(m), true);
      micButtons();
    }
  }

  UI.setupWindowButtons($("window-buttons"));
  UI.setLanguage("en");
  renderStages();
  micButtons();
})();

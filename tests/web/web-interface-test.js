// Browser tests of the web interface: the system's headless Chromium driven by Playwright against a
// running agent, the stand-in audio server feeding a simulated Tarsel K4 with speech and noise.
//
//   node web-interface-test.js --app <VeskStudio> --server <vesk_audio_server> --plugins <folder>
//                              [--artifacts <dir>]
//       starts the audio server (with the audio-server plug-ins of that folder) and
//       `VeskStudio --headless` in a private home, runs the tests, stops both;
//   ... --window
//       the same with the application's window (needs a display, e.g. under Xvfb): the page in
//       the application's own web view logs in; a browser page then takes the interface over
//       and the window's page steps back;
//   node web-interface-test.js --url <interface URL> [--artifacts <dir>]
//       runs the tests against an agent that is already running;
//   ... --only <text>
//       runs only the tests whose name holds the text (and the two that open the pages).
//
// Exit code 0 when every test passed. Screenshots of the main views go to the artifacts folder.
"use strict";

const assert = require("node:assert/strict");
const childProcess = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const os = require("node:os");
const path = require("node:path");

let chromium;
try {
  ({ chromium } = require("playwright-core"));
} catch (e) {
  console.error("web tests: playwright-core is missing; run scripts/setup.sh (npm ci in tests/web)");
  process.exit(1);
}

const CHROMIUM = process.env.VESK_CHROMIUM || "/usr/bin/chromium";

// "--name value" pairs; a "--flag" without a value is true.
function parseArgs(argv) {
  const args = {};
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i].replace(/^--/, "");
    if (i + 1 < argv.length && !argv[i + 1].startsWith("--")) args[name] = argv[++i];
    else args[name] = true;
  }
  return args;
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function eventually(what, check, timeoutMs = 15000, everyMs = 100) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    last = await check();
    if (last) return last;
    await sleep(everyMs);
  }
  throw new Error("timed out waiting for " + what + (last !== undefined ? " (last: " + JSON.stringify(last) + ")" : ""));
}

// -- the system under test ----------------------------------------------------------------------

function run(command, args, options = {}) {
  const result = childProcess.spawnSync(command, args, { stdio: ["ignore", "pipe", "pipe"], ...options });
  if (result.status !== 0) {
    throw new Error(command + " " + args.join(" ") + " failed: " + (result.stderr || "").toString());
  }
}

// A spoken word, then pause, with pink noise under all of it: 1.7 s at 48 kHz mono, looped by the
// simulated microphone. Every 1.5 s of the loop holds some speech, and every 2 s the end of a pause
// where the noise gate has closed (the floor), with the same noise in every pause.
function makeSpeech(dir) {
  const words = path.join(dir, "words.wav");
  run("espeak-ng", ["-s", "160", "-w", words, "Testing."]);
  // espeak's own silence around the word trimmed, then the pause; 1.7 s are 34 windows of 50 ms.
  const speech = path.join(dir, "speech48.wav");
  run("sox", [words, "-r", "48000", "-c", "1", "-b", "16", speech,
    "silence", "1", "0.02", "0.5%", "reverse", "silence", "1", "0.02", "0.5%", "reverse", "pad", "0", "2", "trim", "0", "1.7"]);
  const noise = path.join(dir, "noise.wav");
  run("sox", ["-R", "-n", "-r", "48000", "-c", "1", "-b", "16", noise, "synth", "1.7", "pinknoise", "vol", "0.03"]);
  const mix = path.join(dir, "speech.wav");
  run("sox", ["-m", speech, noise, mix]);
  return mix;
}

class Child {
  constructor(name, command, args, options) {
    this.name = name;
    this.output = "";
    this.proc = childProcess.spawn(command, args, { stdio: ["ignore", "pipe", "pipe"], ...options });
    const take = (chunk) => { this.output += chunk.toString(); };
    this.proc.stdout.on("data", take);
    this.proc.stderr.on("data", take);
    this.exited = new Promise((resolve) => this.proc.on("exit", (code, signal) => resolve({ code, signal })));
  }
  async waitFor(pattern, timeoutMs) {
    return eventually(this.name + " to print " + pattern, () => {
      if (this.proc.exitCode !== null) throw new Error(this.name + " exited early:\n" + this.output);
      const m = this.output.match(pattern);
      return m || false;
    }, timeoutMs, 50);
  }
  // Ends it as a user's logout would; resolves with how it ended ({code, signal}).
  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill("SIGTERM");
      const done = await Promise.race([this.exited, sleep(20000).then(() => null)]);
      if (!done) this.proc.kill("SIGKILL");
    }
    return this.exited;
  }
}

// The stand-in audio server with a simulated Tarsel K4 speaking, then the application without a
// window in a private home. Resolves with the interface URL it prints.
async function startSystem(args, work) {
  const home = path.join(work, "home");
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, ".config"),
    XDG_DATA_HOME: path.join(home, ".local/share"),
    XDG_CACHE_HOME: path.join(home, ".cache"),
    XDG_STATE_HOME: path.join(home, ".local/state"),
    XDG_RUNTIME_DIR: path.join(work, "run"),
    VESK_AUDIO_SERVER_DIR: path.join(work, "audio"),
    VESK_ENGINE_SOCK: path.join(work, "engine.sock"),
  };
  for (const dir of [env.XDG_CONFIG_HOME, env.XDG_DATA_HOME, env.XDG_CACHE_HOME, env.XDG_STATE_HOME, env.XDG_RUNTIME_DIR]) {
    fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  }
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  // The update feed is an address where nothing answers: a check the user asks for must fail.
  fs.mkdirSync(path.join(env.XDG_CONFIG_HOME, "VeskStudio"), { recursive: true });
  fs.writeFileSync(path.join(env.XDG_CONFIG_HOME, "VeskStudio", "defaults.json"),
    JSON.stringify({ VeskFeedURLOverride: "https://127.0.0.1:9/feed.json" }));

  const speech = makeSpeech(work);
  const config = path.join(work, "server.json");
  fs.writeFileSync(config, JSON.stringify({
    driverBufferFrameSize: 512,
    devices: [{
      type: "microphone", uid: "SimUSB:TarselK4:0", name: "VESK Tarsel K4", transport: "usb", channels: 1,
      sampleRates: [44100, 48000], nominalSampleRate: 48000, bufferFrameSize: 512,
      source: { type: "wav", path: speech, loop: true },
    }],
  }));
  // Started again by the tests that take the audio system away.
  const startServer = async () => {
    const started = new Child("audio server", path.resolve(args.server),
      ["--no-pipewire", "--folder", env.VESK_AUDIO_SERVER_DIR, "--plugins", path.resolve(args.plugins), "--config", config,
        "--state", path.join(work, "audio-state")], { env });
    await started.waitFor(/serving/, 30000);
    return started;
  };
  const server = await startServer();

  if (args.window !== undefined) {
    const app = new Child("VeskStudio", path.resolve(args.app), [], { env: { ...process.env, ...windowEnv(env) }, cwd: work });
    // With a window the address goes to the web view only; the endpoint file tells it to others.
    const endpointFile = path.join(env.XDG_DATA_HOME, "VeskStudio", "agent-endpoint.json");
    const endpoint = await eventually("the endpoint file", () => {
      if (app.proc.exitCode !== null) throw new Error("VeskStudio exited early:\n" + app.output);
      try { return JSON.parse(fs.readFileSync(endpointFile, "utf8")); } catch (e) { return false; }
    }, 60000);
    const url = endpoint.httpBase + "/shell/index.html#veskWsPort=" + endpoint.wsPort + "&veskToken=" + endpoint.token;
    const log = path.join(env.XDG_STATE_HOME, "VeskStudio", "log", "vesk.log");
    return { url, log, children: [app, server], env, startServer };
  }
  const app = new Child("VeskStudio", path.resolve(args.app), ["--headless"], { env, cwd: work });
  const match = await app.waitFor(/http:\/\/127\.0\.0\.1:\d+\/\S*#veskWsPort=\d+&veskToken=\S+/, 60000);
  return { url: match[0], children: [app, server], env, startServer };
}

// The display and session of the caller stay for the window; the home and folders are private.
function windowEnv(env) {
  const kept = { ...env };
  for (const name of ["DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"]) {
    if (process.env[name] !== undefined) kept[name] = process.env[name];
  }
  // The leak checker's tracer crashes on the thread-local storage of the loaded window toolkit's
  // libraries; the headless runs of the same program keep the leak check.
  kept.ASAN_OPTIONS = [process.env.ASAN_OPTIONS, "detect_leaks=0"].filter(Boolean).join(":");
  return kept;
}

// -- helpers in the page ------------------------------------------------------------------------

// The meter's bar width (0..100) sampled for a while: its lowest, highest and mean value.
async function sampleMeter(page, ms) {
  return page.evaluate(async (duration) => {
    const bar = document.getElementById("meter-bar");
    const values = [];
    const end = Date.now() + duration;
    while (Date.now() < end) {
      values.push(parseFloat(bar.style.width) || 0);
      await new Promise((r) => setTimeout(r, 50));
    }
    return { min: Math.min(...values), max: Math.max(...values), mean: values.reduce((a, b) => a + b, 0) / values.length };
  }, ms);
}

// A value of the agent's device store, asked over the page's own connection (a second login
// would take the interface away from the page).
async function agentGet(page, statePath) {
  return page.evaluate(async (p) => {
    const ack = await window.VeskAgent.current().request({ op: "get", path: p });
    if (!ack.ok) throw new Error("get " + p + ": " + JSON.stringify(ack));
    return ack.value;
  }, statePath);
}

// Logs in a second interface from the page's origin, which takes the interface over.
async function secondLogin(page) {
  return page.evaluate(() => new Promise((resolve) => {
    const ep = window.VeskAgent.endpoint();
    const ws = new WebSocket("ws://127.0.0.1:" + ep.port + "/");
    ws.onopen = () => ws.send(JSON.stringify({ op: "hello", token: ep.token }));
    ws.onmessage = (e) => { if (JSON.parse(e.data).op === "helloAck") resolve(true); };
    ws.onclose = () => resolve(false);
  }));
}

async function setSlider(page, selector, value) {
  await page.$eval(selector, (input, v) => {
    input.value = String(v);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  }, value);
}

// Keeps the meter's bar width with its time in the page, from now on (window.meterLog).
async function startMeterLog(page) {
  await page.evaluate(() => {
    window.meterLog = [];
    clearInterval(window.meterLogTimer);
    window.meterLogTimer = setInterval(() => {
      window.meterLog.push([Date.now(), parseFloat(document.getElementById("meter-bar").style.width) || 0]);
    }, 25);
  });
}
async function meterLogBetween(page, from, to) {
  const values = await page.evaluate(([a, b]) => window.meterLog.filter((e) => e[0] >= a && e[0] <= b).map((e) => e[1]), [from, to]);
  return { max: Math.max(...values), count: values.length };
}

// Every page keeps the messages it sends to the agent, with the page's time of sending.
function recordSets() {
  const send = WebSocket.prototype.send;
  window.veskSent = [];
  WebSocket.prototype.send = function (data) {
    try {
      const m = JSON.parse(data);
      if (m.op !== "hello") window.veskSent.push({ t: performance.now(), op: m.op, path: m.path, value: m.value, target: m.target, requestId: m.requestId });
    } catch (e) { /* not JSON */ }
    return send.call(this, data);
  };
}
async function sentSets(page, pathEnd) {
  return page.evaluate((end) => window.veskSent.filter((m) => m.op === "set" && m.path.endsWith(end)), pathEnd);
}

// The text the user reads on the page: every text node, label, placeholder and option, each with
// the place it sits (the same place in another language holds the same text translated). The
// user's own data (profile and device names, numbers, notices) is left out.
async function pageTexts(page) {
  return page.evaluate(() => {
    const skip = "script, style, output, audio, #profiles .name, #modes .name, #device-name, #devices .name, #version, " +
      "#language, #eq-profile, #delay, #dsp-time, #settings-notice, #mic-status, #profiles-notice, #modes-notice";
    const place = (node) => {
      const parts = [];
      for (let n = node; n && n !== document.body; n = n.parentElement) {
        parts.unshift(n.id ? "#" + n.id : n.tagName.toLowerCase() + ":" + Array.prototype.indexOf.call(n.parentElement.children, n));
        if (n.id) break;
      }
      return parts.join(">");
    };
    // Names the user gave (or the system seeded for the user) appear inside labels too.
    const names = Array.from(document.querySelectorAll("#profiles .name, #modes .name, #devices .name, #device-name"))
      .map((n) => n.textContent.trim()).filter(Boolean).sort((a, b) => b.length - a.length);
    const withoutNames = (text) => names.reduce((t, name) => t.split(name).join(""), text).trim();
    const texts = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.nodeValue.trim();
      if (!text || node.parentElement.closest(skip)) continue;
      texts.push({ where: place(node.parentElement) + "#" + Array.prototype.indexOf.call(node.parentElement.childNodes, node), text });
    }
    for (const element of document.body.querySelectorAll("[aria-label], [title], [placeholder]")) {
      if (element.closest(skip)) continue;
      for (const name of ["aria-label", "title", "placeholder"]) {
        const text = withoutNames(element.getAttribute(name) || "");
        if (text) texts.push({ where: place(element) + "@" + name, text });
      }
    }
    return texts;
  });
}

// Names, units and marks that every language writes the same way.
const SHARED_WORDS = /VESK|Studio|Tarsel|K4|dBFS|dB|kHz|Hz|ms|RMS|EQ|Q/g;
const hasOwnWords = (text) => /[A-Za-z]/.test(text.replace(SHARED_WORDS, ""));

// The characters of Traditional Chinese text that are Simplified forms (opencc's conversion to
// Traditional changes them).
function simplifiedCharacters(texts) {
  const input = texts.join("\n");
  const result = childProcess.spawnSync("opencc", ["-c", "s2tw"], { input });
  if (result.status !== 0) throw new Error("opencc is missing (scripts/setup.sh installs it): " + (result.stderr || result.error));
  const converted = result.stdout.toString().split("\n");
  const found = [];
  texts.forEach((text, i) => {
    const chars = Array.from(text);
    const other = Array.from(converted[i] || "");
    chars.forEach((c, k) => { if (other[k] !== c) found.push(c + " in " + JSON.stringify(text)); });
  });
  return found;
}

// A WAV file's samples (16-bit or 32-bit float, first channel) and rate.
function readWav(buffer) {
  let offset = 12;
  let format = null;
  while (offset + 8 <= buffer.length) {
    const id = buffer.toString("ascii", offset, offset + 4);
    const size = buffer.readUInt32LE(offset + 4);
    const body = offset + 8;
    if (id === "fmt ") {
      format = { code: buffer.readUInt16LE(body), channels: buffer.readUInt16LE(body + 2), rate: buffer.readUInt32LE(body + 4),
        bits: buffer.readUInt16LE(body + 14) };
      if (format.code === 0xfffe) format.code = buffer.readUInt16LE(body + 24);
    } else if (id === "data" && format) {
      const step = (format.bits / 8) * format.channels;
      const count = Math.floor(Math.min(size, buffer.length - body) / step);
      const samples = new Float64Array(count);
      for (let i = 0; i < count; i++) {
        const at = body + i * step;
        samples[i] = format.code === 3 ? buffer.readFloatLE(at) : buffer.readInt16LE(at) / 32768;
      }
      return { rate: format.rate, samples };
    }
    offset = body + size + (size % 2);
  }
  throw new Error("not a WAV file I can read");
}

// The 50 ms RMS levels of a take, in dBFS.
function windowLevels(samples, rate) {
  const win = Math.round(rate * 0.05);
  const levels = [];
  for (let start = 0; start + win <= samples.length; start += win) {
    let sum = 0;
    for (let i = start; i < start + win; i++) sum += samples[i] * samples[i];
    levels.push(Math.max(-140, 10 * Math.log10(sum / win + 1e-30)));
  }
  return levels;
}

// A take's file that a player of the page names (its src): status, type and samples. The bytes
// leave the page as base64; an array of numbers that long is slow to hand over.
async function fetchTake(page, selector) {
  const src = await page.getAttribute(selector, "src");
  const answer = await page.evaluate(async (url) => {
    const response = await fetch(url);
    const blob = await response.blob();
    const data = await new Promise((resolve) => {
      const reader = new FileReader();
      reader.onload = () => resolve(reader.result);
      reader.readAsDataURL(blob);
    });
    return { status: response.status, type: response.headers.get("content-type"), data };
  }, src);
  const wav = answer.status === 200 ? readWav(Buffer.from(answer.data.slice(answer.data.indexOf(",") + 1), "base64")) : null;
  return { src, status: answer.status, type: answer.type, wav };
}

// Plays a player of the page, muted, for 400 ms: how far it got, and its length.
async function playBriefly(page, selector) {
  return page.evaluate(async (which) => {
    const audio = document.querySelector(which);
    audio.muted = true;
    await audio.play();
    await new Promise((r) => setTimeout(r, 400));
    const t = audio.currentTime;
    audio.pause();
    audio.currentTime = 0;
    audio.muted = false;
    return { t, duration: audio.duration };
  }, selector);
}

async function openStage(page, stage) {
  const toggle = page.locator(`[data-stage="${stage}"] .stage-toggle`);
  if ((await toggle.getAttribute("aria-expanded")) !== "true") await toggle.click();
}

// The active profile's id as the page holds it.
async function activeProfileId(page) {
  return page.$eval("#profiles li.active", (li) => li.getAttribute("data-profile-id"));
}

// -- the tests ----------------------------------------------------------------------------------

const tests = [];
function test(name, body) { tests.push({ name, body }); }

// A real browser loads a page from the agent's HTTP server and logs in over the WebSocket: the
// browser's own upgrade request and Origin are accepted; a wrong token is refused, and so is a
// page of another origin holding the right token.
test("login from the served page; foreign origins and wrong tokens refused", async (ctx) => {
  const { page, url } = ctx;
  const response = await page.goto(url);
  assert.equal(response.status(), 200);
  assert.match(response.headers()["content-type"], /^text\/html/);
  await page.waitForSelector("#devices li", { timeout: 20000 });
  assert.equal(await page.isHidden("#connection"), true, "the connection banner is gone once logged in");

  const wrongToken = await page.evaluate(() => new Promise((resolve) => {
    const ep = window.VeskAgent.endpoint();
    const ws = new WebSocket("ws://127.0.0.1:" + ep.port + "/");
    const seen = [];
    ws.onopen = () => ws.send(JSON.stringify({ op: "hello", token: ep.token + "x" }));
    ws.onmessage = (e) => seen.push(JSON.parse(e.data));
    ws.onclose = () => resolve(seen);
  }));
  assert.deepEqual(wrongToken, [{ op: "error", code: "ERR_UNAUTHORIZED", message: "wrong or missing token" }]);

  // The same login attempted by a page that another local server delivered.
  const foreign = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end("<!doctype html><title>elsewhere</title>");
  });
  await new Promise((resolve) => foreign.listen(0, "127.0.0.1", resolve));
  try {
    const other = await ctx.browser.newPage();
    await other.goto("http://127.0.0.1:" + foreign.address().port + "/");
    const endpoint = await page.evaluate(() => window.VeskAgent.endpoint());
    const outcome = await other.evaluate((ep) => new Promise((resolve) => {
      const ws = new WebSocket("ws://127.0.0.1:" + ep.port + "/");
      ws.onopen = () => { ws.send(JSON.stringify({ op: "hello", token: ep.token })); };
      ws.onmessage = (e) => resolve("message " + e.data);
      ws.onclose = (e) => resolve("closed " + e.code);
    }), endpoint);
    assert.match(outcome, /^closed/, "a page of another origin is refused at the handshake");
    await other.close();
  } finally {
    foreign.close();
  }
  await page.screenshot({ path: path.join(ctx.artifacts, "shell.png") });
});

test("the device page shows the engine running and the meter moving with the speech", async (ctx) => {
  const { page } = ctx;
  await page.click("#devices li button.primary");
  await page.waitForURL(/\/tarselk4\/index\.html/, { timeout: 10000 });
  await page.waitForSelector("#profiles li.active", { timeout: 10000 });
  await eventually("the engine to run", () => page.$eval("#engine-status", (b) => b.getAttribute("data-status") === "online"), 30000);
  const meter = await sampleMeter(page, 2500);
  assert.ok(meter.max > 10, "the meter shows the speech: " + JSON.stringify(meter));
  assert.ok(meter.max - meter.min > 5, "the meter follows the speech and its pauses: " + JSON.stringify(meter));
  const valueNow = Number(await page.getAttribute("#meter", "aria-valuenow"));
  assert.ok(valueNow >= 0 && valueNow <= 100);
  assert.match(await page.textContent("#delay"), /ms$/);
  await page.screenshot({ path: path.join(ctx.artifacts, "device.png") });
});

// The limiter's output trim moves the level the engine reports: a value the store holds and the
// engine runs with. The output level is what the engine measures after its chain.
test("a parameter changed on the page is held by the store and runs in the engine", async (ctx) => {
  const { page } = ctx;
  const profile = await activeProfileId(page);
  await openStage(page, "limiter");
  const before = await sampleMeter(page, 1500);
  await setSlider(page, '[data-path="limiter/output_trim_db"]', -24);
  await setSlider(page, '[data-path="limiter/ceiling_dbFs"]', -20);
  await eventually("the store to hold the trim", async () => (await agentGet(page, "/profiles/" + profile + "/limiter/output_trim_db")) === -24);
  const quiet = await eventually("the engine to run with the trim", async () => {
    const m = await sampleMeter(page, 1000);
    return m.max < before.max / 2 ? m : false;
  }, 15000, 0);
  await page.locator('[data-stage="limiter"]').screenshot({ path: path.join(ctx.artifacts, "stage-limiter.png") });
  await setSlider(page, '[data-path="limiter/output_trim_db"]', 0);
  await setSlider(page, '[data-path="limiter/ceiling_dbFs"]', -1);
  await eventually("the level to come back", async () => {
    const m = await sampleMeter(page, 1000);
    return m.max > quiet.max * 2 ? m : false;
  }, 15000, 0);
});

// A slider dragged by the hand for three seconds: the engine runs each setting while the hand
// moves, not only the last one at release.
test("a slider's drag is heard while the hand moves", async (ctx) => {
  const { page } = ctx;
  await openStage(page, "limiter");
  const slider = page.locator('[data-path="limiter/output_trim_db"]');
  await slider.scrollIntoViewIfNeeded();
  await startMeterLog(page);
  await sleep(1500);
  const box = await slider.boundingBox();
  const y = box.y + box.height / 2;
  // The thumb of 0 dB on a -24..6 scale, then a steady move to -24 dB.
  const xAt = (db) => box.x + 8 + ((box.width - 16) * (db + 24)) / 30;
  await page.mouse.move(xAt(0), y);
  await page.mouse.down();
  const started = Date.now();
  const pageStarted = await page.evaluate(() => performance.now());
  // A hand moves the pointer every 20 ms or so.
  const steps = 150;
  for (let i = 1; i <= steps; i++) {
    await page.mouse.move(xAt(-24 * (i / steps)), y);
    await sleep(Math.max(0, started + (3000 * i) / steps - Date.now()));
  }
  const released = Date.now();
  const pageReleased = await page.evaluate(() => performance.now());
  const beforeDrag = await meterLogBetween(page, started - 1500, started);
  const lateDrag = await meterLogBetween(page, released - 1000, released);
  await page.mouse.up();
  assert.ok(lateDrag.count > 10 && lateDrag.max < beforeDrag.max / 2,
    "the level fell during the drag (before " + JSON.stringify(beforeDrag) + ", last second of the drag " + JSON.stringify(lateDrag) + ")");
  // The agent hands a change on once changes pause for 60 ms: the page's sends during the drag
  // must leave it those pauses, every time, or the engine hears the drag only by chance.
  const sends = (await sentSets(page, "/limiter/output_trim_db")).filter((m) => m.t >= pageStarted && m.t <= pageReleased);
  const gaps = sends.slice(1).map((m, i) => m.t - sends[i].t);
  assert.ok(sends.length >= 10, "the drag's values go out while it lasts: " + sends.length + " sends");
  assert.ok(Math.min(...gaps) >= 100, "the sends leave the agent its pause: gaps " + gaps.map((g) => g.toFixed(0)).join(" ") + " ms");
  await setSlider(page, '[data-path="limiter/output_trim_db"]', 0);
  await eventually("the level to come back", async () => {
    const m = await sampleMeter(page, 1000);
    return m.max > lateDrag.max * 2 ? m : false;
  }, 15000, 0);
});

// Twenty quick presses of a key on a focused slider are twenty steps: shown, stored, and the last
// value the page hands on to the engine. The agent's echoes of earlier values must not move it back.
test("fast arrow presses on a slider each count: shown, stored and sent to the engine", async (ctx) => {
  const { page } = ctx;
  const profile = await activeProfileId(page);
  await openStage(page, "limiter");
  const selector = '[data-path="limiter/output_trim_db"]';
  assert.equal(await page.$eval(selector, (i) => Number(i.value)), 0);
  const sets = (await sentSets(page, "/limiter/output_trim_db")).length;
  await page.focus(selector);
  for (let i = 0; i < 20; i++) await page.keyboard.press("ArrowLeft");
  await sleep(1500);
  assert.equal(await page.$eval(selector, (i) => Number(i.value)), -10, "the slider shows twenty steps of 0.5 dB");
  assert.equal(await page.$eval(selector, (i) => i.nextElementSibling.textContent), "-10.0");
  assert.equal(await agentGet(page, "/profiles/" + profile + "/limiter/output_trim_db"), -10, "the store holds it");
  const sent = (await sentSets(page, "/limiter/output_trim_db")).slice(sets);
  assert.equal(sent[sent.length - 1].value, -10, "the engine is given the last value");
  assert.equal(sent[sent.length - 1].target, "apo");
  await setSlider(page, selector, 0);
  await eventually("the store back at 0 dB", async () => (await agentGet(page, "/profiles/" + profile + "/limiter/output_trim_db")) === 0);
});

// The meter's colours sit at fixed levels: a quiet bar shows no red at its tip.
test("the meter's red means near full scale, whatever the bar's length", async (ctx) => {
  const { page } = ctx;
  // The page sizes the gradient with every level it shows, so that it spans the whole meter.
  const live = await eventually("a level on the meter", () => page.$eval("#meter-bar", (bar) => {
    const width = parseFloat(bar.style.width) || 0;
    return width > 1 ? { width, size: bar.style.backgroundSize } : false;
  }));
  const percent = parseFloat(live.size);
  assert.ok(Math.abs((percent * live.width) / 100 - 100) < 2, "the gradient spans the whole meter: " + JSON.stringify(live));
});

// A new scene takes its own limiter trim; switching between the scenes switches the engine.
test("profiles: add, copy, delete and switch; the engine follows the active one", async (ctx) => {
  const { page } = ctx;
  const original = await activeProfileId(page);
  await page.fill("#profile-name", "Quiet");
  await page.click("#add-profile");
  await page.waitForSelector('#profiles li.active[data-profile-id="Quiet"]');
  await openStage(page, "limiter");
  await setSlider(page, '[data-path="limiter/output_trim_db"]', -24);
  await setSlider(page, '[data-path="limiter/ceiling_dbFs"]', -20);
  const quiet = await eventually("the new scene to run quietly", async () => {
    const m = await sampleMeter(page, 1000);
    return m.max < 15 ? m : false;
  }, 15000, 0);

  await page.click(`#profiles li[data-profile-id="${original}"] button`);
  await page.waitForSelector(`#profiles li.active[data-profile-id="${original}"]`);
  assert.equal(await page.$eval('[data-path="limiter/output_trim_db"]', (i) => Number(i.value)), 0);
  await eventually("the original scene to run at its level", async () => {
    const m = await sampleMeter(page, 1000);
    return m.max > quiet.max * 2 ? m : false;
  }, 15000, 0);

  await page.click('#profiles li[data-profile-id="Quiet"] button');
  await page.waitForSelector('#profiles li.active[data-profile-id="Quiet"]');
  await eventually("the engine to follow back", async () => {
    const m = await sampleMeter(page, 1000);
    return m.max < 15 ? m : false;
  }, 15000, 0);

  // A copy under a name that looks like markup: shown as text, never parsed.
  const markup = "Quiet <img src=x onerror=window.pwned=1>";
  await page.fill("#profile-name", markup);
  await page.click("#copy-profile");
  await page.waitForSelector(`#profiles li.active[data-profile-id="${markup}"]`);
  assert.equal(await page.textContent("#profiles li.active button"), markup);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.equal(await agentGet(page, "/profiles/" + markup + "/limiter/output_trim_db"), -24, "the copy holds the source's values");
  // Deleting asks once more first.
  await page.click("#delete-profile");
  assert.equal(await page.textContent("#delete-profile"), "Delete — sure?");
  assert.equal(await page.isVisible(`#profiles li[data-profile-id="${markup}"]`), true);
  await page.click("#delete-profile");
  await page.waitForSelector(`#profiles li[data-profile-id="${markup}"]`, { state: "detached" });
  await page.screenshot({ path: path.join(ctx.artifacts, "profiles.png") });
  await page.click(`#profiles li[data-profile-id="${original}"] button`);
  await page.waitForSelector(`#profiles li.active[data-profile-id="${original}"]`);
});

test("equaliser: a band edit makes an EQ profile that the store holds", async (ctx) => {
  const { page } = ctx;
  const profile = await activeProfileId(page);
  await openStage(page, "EqChain");
  // Three steps of one drag, faster than the agent answers: one new EQ profile with the last value.
  for (const gain of [2, 4, 6]) await setSlider(page, "#eq-3-gainDb", gain);
  await eventually("an EQ profile to be made", () => page.$eval("#eq-profile", (s) => s.value !== ""), 10000);
  const eqId = await page.$eval("#eq-profile", (s) => s.value);
  const base = "/profiles/" + profile + "/EqChain/";
  assert.equal(await agentGet(page, base + "activeEqProfileId"), eqId);
  assert.deepEqual(await agentGet(page, base + "eqProfilesOrder"), [eqId]);
  await eventually("the last value", async () => (await agentGet(page, base + "eqProfiles/" + eqId + "/bands/3/gainDb")) === 6);
  // The built-in bands are off; moving one's gain switches it on, so the change is heard.
  assert.equal(await agentGet(page, base + "eqProfiles/" + eqId + "/bands/3/enable"), 1);
  assert.equal(await page.isChecked("#eq-3-enable"), true);
  // In an EQ profile of the user's too: a band switched off comes on when its frequency moves.
  await page.uncheck("#eq-5-enable");
  await eventually("band 6 off", async () => (await agentGet(page, base + "eqProfiles/" + eqId + "/bands/5/enable")) === 0);
  await setSlider(page, "#eq-5-freq", 600);
  await eventually("band 6 on again", async () => (await agentGet(page, base + "eqProfiles/" + eqId + "/bands/5/enable")) === 1);
  assert.equal(await page.isChecked("#eq-5-enable"), true);

  // A second EQ profile, then deleting it returns to the first.
  await page.click("#eq-add");
  await eventually("two EQ profiles", async () => (await agentGet(page, base + "eqProfilesOrder")).length === 2);
  const second = await agentGet(page, base + "activeEqProfileId");
  assert.notEqual(second, eqId);
  await page.click("#eq-delete");
  await page.click("#eq-delete");
  await eventually("the first EQ profile active again", async () => (await agentGet(page, base + "activeEqProfileId")) === eqId);
  await eventually("the page to show it", () => page.$eval("#eq-profile", (s, id) => s.value === id && s.options.length === 1, eqId));
  await page.locator('[data-stage="EqChain"]').screenshot({ path: path.join(ctx.artifacts, "equaliser.png") });
});

// The scenes the page lists, by id.
async function listedProfiles(page) {
  return page.$$eval("#profiles li", (items) => items.map((li) => li.getAttribute("data-profile-id")));
}

// Makes a listed scene the active one, as a click on it does.
async function chooseScene(page, id) {
  await page.click(`#profiles li[data-profile-id="${id}"] button`);
  await page.waitForSelector(`#profiles li.active[data-profile-id="${id}"]`);
}

// Deletes the scenes the test made, then goes back to `back`.
async function deleteScenes(page, ids, back) {
  for (const id of ids) {
    if (!(await listedProfiles(page)).includes(id)) continue;
    await chooseScene(page, id);
    await page.click("#delete-profile");
    await page.click("#delete-profile");
    await page.waitForSelector(`#profiles li[data-profile-id="${id}"]`, { state: "detached" });
  }
  await chooseScene(page, back);
}

// The page's language set through the agent, and the page loaded again in it.
async function useLanguage(page, code) {
  await page.evaluate((c) => window.VeskAgent.current().request({ op: "set", page: "shell", path: "/global/language", value: c }), code);
  await page.reload();
  const lang = { en: "en", zh: "zh-Hans", tw: "zh-Hant", es: "es" }[code];
  await eventually("the page in " + code, () => page.evaluate((l) => document.documentElement.lang === l &&
    !!document.querySelector("#profiles li.active, #modes li"), lang), 20000);
}

// What the page says after the user tries a scene name with one of the buttons.
// A name the page refuses itself is refused as the click is handled; one it sends waits for the
// agent's answer, which changes the reason shown or the active scene (the reason of the previous
// try may still be there until then).
async function tryName(page, button, name) {
  await page.fill("#profile-name", name);
  const before = {
    sent: await page.evaluate(() => window.veskSent.length),
    notice: (await page.textContent("#profiles-notice")).trim(),
    active: await activeProfileId(page),
  };
  await page.click(button);
  const sent = await page.evaluate((n) => window.veskSent.slice(n).some((m) => m.op === "addProfile" || m.op === "copyProfile"), before.sent);
  return eventually("a reason or a new scene", async () => {
    const notice = (await page.textContent("#profiles-notice")).trim();
    const active = await activeProfileId(page);
    const answered = !sent || notice !== before.notice || active !== before.active;
    return answered && (notice || active === name.trim()) ? { notice, active } : false;
  }, 10000);
}

// A refused name says why in the page's language, under the buttons the user pressed, whether
// the page or the agent refuses it; the next success clears the reason.
test("scene names: a refusal says why in the page's language, and the next success clears it", async (ctx) => {
  const { page } = ctx;
  const original = await activeProfileId(page);
  const existing = await page.$eval("#profiles li.active .name", (n) => n.textContent);
  const why = {
    en: { duplicate: "This name is already taken.", dots: '".." is reserved; choose another name.' },
    zh: { duplicate: "该名称已被使用。", dots: "“..”是保留名称，请换一个。" },
  };
  const english = [
    [existing, why.en.duplicate],
    ["..", why.en.dots],
    [".", '"." is reserved; choose another name.'],
    ["a/b", 'A name cannot contain "/".'],
    ["a~1", 'A name cannot contain "~".'],
    ["42", "A name cannot be only a number."],
    ["   ", "A name cannot be only spaces."],
    ["x".repeat(120), "A name can have at most 80 characters; this one has 120."],
  ];
  const before = await listedProfiles(page);
  for (const button of ["#add-profile", "#copy-profile"]) {
    for (const [name, reason] of english) {
      const outcome = await tryName(page, button, name);
      assert.equal(outcome.notice, reason, button + " with " + JSON.stringify(name));
      assert.equal(await page.$eval("#profiles-notice", (n) => n.classList.contains("error")), true);
    }
  }
  assert.deepEqual(await listedProfiles(page), before, "no scene was made");
  const made = await tryName(page, "#add-profile", "Reason cleared");
  assert.deepEqual(made, { notice: "", active: "Reason cleared" }, "the next success clears the reason");

  await useLanguage(page, "zh");
  try {
    for (const [name, reason] of [["Reason cleared", why.zh.duplicate], ["..", why.zh.dots]]) {
      const outcome = await tryName(page, "#add-profile", name);
      assert.equal(outcome.notice, reason, JSON.stringify(name) + " in Chinese");
    }
  } finally {
    await useLanguage(page, "en");
    await deleteScenes(page, ["Reason cleared"], original);
  }
});

// Characters as the user sees them: 27 Chinese characters are 27 of the 80 (81 bytes of UTF-8).
// The name is either taken, or refused with a reason before anything is sent.
test("scene names: a 27-character Chinese name is taken, or refused with a reason before sending", async (ctx) => {
  const { page } = ctx;
  const name = "我的直播间麦克风设置适合晚上安静时候说话用的场景名称比较长".slice(0, 27);
  assert.equal(Array.from(name).length, 27);
  const original = await activeProfileId(page);
  const sentBefore = await page.evaluate(() => window.veskSent.length);
  const outcome = await tryName(page, "#add-profile", name);
  const sent = await page.evaluate((n) => window.veskSent.slice(n).filter((m) => m.op === "addProfile").length, sentBefore);
  if (outcome.active === name) {
    assert.equal(outcome.notice, "");
    assert.equal(await page.$eval("#profiles li.active .name", (n) => n.textContent), name);
    await deleteScenes(page, [name], original);
  } else {
    assert.equal(sent, 0, "refused before sending, with a reason: " + outcome.notice);
    assert.doesNotMatch(outcome.notice, /✗/);
  }
  await page.fill("#profile-name", "");
});

// Copy with an empty name field makes "<name> copy" in the page's language: from a scene whose
// name is as long as names go, shortened so that it fits the limit.
test("scene copies: an 80-character scene copied without a name makes a new scene", async (ctx) => {
  const { page } = ctx;
  const original = await activeProfileId(page);
  const long = "A scene with a long name ".repeat(4).slice(0, 80);
  assert.equal(long.length, 80);
  assert.deepEqual(await tryName(page, "#add-profile", long), { notice: "", active: long });
  const made = [long];
  const copyOf = async (source) => {
    await chooseScene(page, source);
    const names = await listedProfiles(page);
    await page.fill("#profile-name", "");
    await page.click("#copy-profile");
    const copy = await eventually("the copy of " + source, async () => {
      const notice = await page.textContent("#profiles-notice");
      if (notice) throw new Error("the copy was refused: " + notice);
      const active = await activeProfileId(page);
      return active !== source && !names.includes(active) ? active : false;
    }, 10000);
    made.push(copy);
    return copy;
  };
  try {
    for (const expected of [long.slice(0, 75).trim() + " copy", long.slice(0, 71).trim() + " copy (1)"]) {
      assert.equal(await copyOf(long), expected);
    }
    // The suffix is in the page's language.
    await useLanguage(page, "zh");
    const short = "Short";
    assert.deepEqual(await tryName(page, "#add-profile", short), { notice: "", active: short });
    made.push(short);
    assert.equal(await copyOf(short), "Short 副本");
  } finally {
    await useLanguage(page, "en");
    await deleteScenes(page, made.reverse(), original);
  }
});

// The de-esser's switch as a test found it, in the page and in the store.
async function putDeEsserBack(page, wasOn) {
  if (wasOn) await page.check("#enable-de_esser");
  else await page.uncheck("#enable-de_esser");
  const profile = await activeProfileId(page);
  await eventually("the stage back as it was", async () => (await agentGet(page, "/profiles/" + profile + "/de_esser/enable")) === (wasOn ? 1 : 0));
}

// The label beside a stage's switch says whether the stage is on, in the page's language.
test("a stage's switch is labelled with its state", async (ctx) => {
  const { page } = ctx;
  const label = () => page.textContent('[data-stage="de_esser"] .stage-on');
  const box = "#enable-de_esser";
  const wasOn = await page.isChecked(box);
  try {
    for (const [code, on, off] of [["en", "On", "Off"], ["zh", "开启", "关闭"]]) {
      if (code !== "en") await useLanguage(page, code);
      await page.uncheck(box);
      assert.equal((await label()).trim(), off, code + " off");
      await page.check(box);
      assert.equal((await label()).trim(), on, code + " on");
      const sets = await sentSets(page, "/de_esser/enable");
      assert.ok(sets.length > 0 && sets.every((m) => typeof m.requestId === "string"), "each change is a request: " + JSON.stringify(sets));
      await page.uncheck(box);
      const profile = await activeProfileId(page);
      await eventually("the stage off in the store", async () => (await agentGet(page, "/profiles/" + profile + "/de_esser/enable")) === 0);
      await page.reload();
      await page.waitForSelector("#profiles li.active");
      await eventually("the stored state shown", async () => (await label()).trim() === off && !(await page.isChecked(box)));
    }
  } finally {
    await useLanguage(page, "en");
    await putDeEsserBack(page, wasOn);
  }
});

// A change the agent refuses (here one to a scene gone meanwhile, as when another window deleted
// it: its path rewritten on its way out) puts the control back to what the agent holds and says
// why beside it; the next accepted change clears it.
test("a refused parameter change goes back, with a reason beside its control", async (ctx) => {
  const { page } = ctx;
  const box = "#enable-de_esser";
  const notice = '[data-stage="de_esser"] .stage-notice';
  const wasOn = await page.isChecked(box);
  await page.evaluate(() => {
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data) {
      try {
        const m = JSON.parse(data);
        if (m.op === "set" && /\/de_esser\/enable$/.test(m.path || "") && !window.veskMisspelt) {
          window.veskMisspelt = true;
          data = JSON.stringify(Object.assign(m, { path: m.path.replace(/^\/profiles\/[^/]+/, "/profiles/gone-meanwhile") }));
        }
      } catch (e) { /* not JSON */ }
      return send.call(this, data);
    };
  });
  try {
    await page.click(box);
    await eventually("the control back and a reason shown", async () =>
      (await page.isChecked(box)) === wasOn && (await page.textContent(notice)).trim() !== "", 5000);
    const reason = (await page.textContent(notice)).trim();
    assert.equal(reason, "It no longer exists.");
    assert.equal(await page.$eval(notice, (n) => n.classList.contains("error")), true);
    await page.click(box);
    await eventually("the next change accepted clears the reason", async () =>
      (await page.textContent(notice)).trim() === "" && (await page.isChecked(box)) === !wasOn, 5000);
  } finally {
    await page.reload();
    await page.waitForSelector("#profiles li.active");
    await putDeEsserBack(page, wasOn);
  }
});

// The take's length field takes what the engine records (1 to 15 whole seconds) and says so when
// it puts a value right.
test("microphone test: the take length is kept within its range, visibly", async (ctx) => {
  const { page } = ctx;
  for (const [typed, kept] of [["0", "1"], ["99", "15"], ["", "5"], ["2.6", "3"]]) {
    await page.fill("#mic-seconds", typed);
    await page.dispatchEvent("#mic-seconds", "change");
    assert.equal(await page.inputValue("#mic-seconds"), kept, JSON.stringify(typed));
    assert.equal(await page.textContent("#mic-seconds-note"), `A take lasts 1 to 15 seconds: set to ${kept}.`);
  }
  await page.fill("#mic-seconds", "4");
  await page.dispatchEvent("#mic-seconds", "change");
  assert.equal(await page.textContent("#mic-seconds-note"), "", "a value in range needs no word");
});

// With the page scrolled down, the banner that offers to take the interface back is in view.
test("the take-over banner stays in view on a scrolled page", async (ctx) => {
  const { page } = ctx;
  await openStage(page, "limiter");
  await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
  const scrolled = await page.evaluate(() => window.scrollY);
  assert.ok(scrolled > 200, "the page is scrolled: " + scrolled);
  assert.equal(await secondLogin(page), true);
  await page.waitForSelector('#connection[data-status="replaced"]:not([hidden])');
  try {
    const box = await page.$eval("#reconnect", (b) => { const r = b.getBoundingClientRect(); return { top: r.top, bottom: r.bottom }; });
    const height = page.viewportSize().height;
    assert.ok(box.top >= 0 && box.bottom <= height, "Use it here is in view: " + JSON.stringify(box));
    assert.ok(await page.evaluate(() => window.scrollY) > 200, "without scrolling back");
  } finally {
    await page.click("#reconnect");
    await eventually("the page online again", () => page.$eval("#connection", (b) => b.getAttribute("data-status") === "online" && b.hidden));
    await page.evaluate(() => window.scrollTo(0, 0));
  }
});

// Spanish has the longest texts: at 800 px the band-type menus show their whole names and the
// equaliser's buttons keep clear of the bands.
test("equaliser in Spanish at 800 px: band types whole, buttons clear of the bands", async (ctx) => {
  const { page } = ctx;
  const viewport = page.viewportSize();
  await useLanguage(page, "es");
  await page.setViewportSize({ width: 800, height: 600 });
  try {
    await openStage(page, "EqChain");
    const problems = await page.evaluate(() => {
      const found = [];
      const canvas = document.createElement("canvas").getContext("2d");
      for (const select of document.querySelectorAll(".eq-band select")) {
        const style = getComputedStyle(select);
        canvas.font = style.font;
        const longest = Math.max(...Array.from(select.options).map((o) => canvas.measureText(o.text).width));
        // The menu's arrow takes about 20 px of its inner width.
        const room = select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - 20;
        if (longest > room) found.push(select.id + ": " + longest.toFixed(0) + " px of text in " + room.toFixed(0) + " px");
      }
      const buttons = document.querySelector(".eq > .row").getBoundingClientRect();
      const grid = document.querySelector(".eq-bands").getBoundingClientRect();
      if (grid.top - buttons.bottom < 6) found.push("buttons " + (grid.top - buttons.bottom).toFixed(1) + " px above the bands");
      return found;
    });
    assert.deepEqual(problems, []);
    await page.locator('[data-stage="EqChain"]').screenshot({ path: path.join(ctx.artifacts, "equaliser-es-800.png") });
  } finally {
    await page.setViewportSize(viewport);
    await useLanguage(page, "en");
  }
});

// Records a short take, then fetches the before and after files through the page and plays them.
test("microphone test: record, then play before and after", async (ctx) => {
  const { page } = ctx;
  await page.fill("#mic-seconds", "2");
  await page.click("#mic-record");
  await page.waitForSelector("#mic-players:not([hidden])", { timeout: 30000 });
  for (const id of ["mic-before", "mic-after"]) {
    const src = await page.getAttribute("#" + id, "src");
    assert.match(src, /\/mictest\/[^/]+\/[ab][0-9]*\.wav\?key=[0-9A-F-]{36}$/);
    // The take's address without the launch's key gets nothing: loopback is open to every local user.
    const bare = await page.evaluate(async (url) => (await fetch(url.split("?")[0])).status, src);
    assert.equal(bare, 403);
    const wav = await page.evaluate(async (url) => {
      const response = await fetch(url);
      const bytes = new Uint8Array(await response.arrayBuffer());
      const text = (a, b) => String.fromCharCode(...bytes.slice(a, b));
      return { status: response.status, type: response.headers.get("content-type"), riff: text(0, 4), wave: text(8, 12), length: bytes.length };
    }, src);
    assert.equal(wav.status, 200);
    assert.equal(wav.type, "audio/wav");
    assert.equal(wav.riff, "RIFF");
    assert.equal(wav.wave, "WAVE");
    assert.ok(wav.length > 48000, id + " holds about two seconds of audio: " + wav.length + " bytes");
    const played = await playBriefly(page, "#" + id);
    assert.ok(played.t > 0, id + " plays: " + JSON.stringify(played));
    assert.ok(played.duration > 1.5 && played.duration < 3, id + " lasts about two seconds: " + JSON.stringify(played));
  }
  await page.locator('section[aria-labelledby="mic-title"]').screenshot({ path: path.join(ctx.artifacts, "mictest.png") });
});

// A second start reaches the agent while the first take is starting: the page's own Record and,
// right behind it on the same connection, the same start message again (as a second click that
// got through, or a start from elsewhere, would send it). One whole take results, Before and After
// play, and the page shows no error.
test("microphone test: a second start while a take starts leaves one whole take", async (ctx) => {
  const { page } = ctx;
  await page.fill("#mic-seconds", "3");
  await page.click("#mic-record");
  assert.equal(await page.evaluate(() => window.VeskAgent.current().send({ op: "micTest", action: "start", durationMs: 3000 })), true);
  await page.waitForSelector("#mic-players:not([hidden]), #mic-status.error", { timeout: 30000 });
  await sleep(500);
  const status = await page.textContent("#mic-status");
  assert.equal(await page.$eval("#mic-status", (n) => n.classList.contains("error")), false, "no error shown: " + status);
  assert.equal(await page.isVisible("#mic-players"), true, "the take is there to play: " + status);
  for (const id of ["#mic-before", "#mic-after"]) {
    const take = await fetchTake(page, id);
    assert.equal(take.status, 200, id + " " + take.src);
    assert.equal(take.type, "audio/wav");
    const seconds = take.wav.samples.length / take.wav.rate;
    assert.ok(seconds > 2.9, id + " holds the whole take of three seconds: " + seconds.toFixed(2) + " s");
    const played = await playBriefly(page, id);
    assert.ok(played.t > 0, id + " plays: " + JSON.stringify(played));
  }
  assert.match(status, /3\.0 s/, "the page shows the take's length");
});

// The processed take sounds as the live output does from its first second: where the input is
// noise alone late in a pause, the noise gate holds the noise down as far in the take's first two
// seconds as in its last two. The noise suppressor, ahead of the gate, is off for this take:
// the gate alone then sets the floor, and the comparison is the attenuation (After against Before
// in the same windows), which does not depend on how loud the input happened to be.
test("microphone test: After's noise floor is the same at its start and its end", async (ctx) => {
  const { page } = ctx;
  const profile = await activeProfileId(page);
  const suppressor = "/profiles/" + profile + "/Rnnoise/enable";
  await page.uncheck("#enable-Rnnoise");
  await eventually("the noise suppressor off", async () => (await agentGet(page, suppressor)) === 0);
  try {
    // Long enough for a gate that starts fresh to have learned the noise by the take's end.
    await page.fill("#mic-seconds", "12");
    const clicked = Date.now();
    await page.click("#mic-record");
    await page.waitForSelector("#mic-players:not([hidden])", { timeout: 90000 });
    console.log(`     recorded and rendered in ${((Date.now() - clicked) / 1000).toFixed(1)} s`);
  } finally {
    await page.check("#enable-Rnnoise");
    await eventually("the noise suppressor on again", async () => (await agentGet(page, suppressor)) === 1);
  }
  const levels = async (selector) => {
    const take = await fetchTake(page, selector);
    assert.equal(take.status, 200, selector + " " + take.src);
    return windowLevels(take.wav.samples, take.wav.rate);
  };
  const before = await levels("#mic-before");
  const after = await levels("#mic-after");
  const count = Math.min(before.length, after.length);
  assert.ok(count >= 230, "the take lasts about twelve seconds: " + count + " windows of 50 ms");
  // Noise alone: the input within 4 dB of its quiet level (most of the sample is noise alone).
  const quiet = before.slice(0, count).sort((a, b) => a - b)[Math.floor(count * 0.2)];
  // A stretch's floor: where the gate has closed, late in a pause; the mean attenuation of its five
  // deepest windows of noise alone (a quarter second).
  const floor = (from, to) => {
    const att = [];
    for (let i = from; i < to; i++) if (before[i] < quiet + 4) att.push(after[i] - before[i]);
    att.sort((a, b) => a - b);
    return { db: att.length >= 5 ? att.slice(0, 5).reduce((sum, db) => sum + db, 0) / 5 : NaN, windows: att.length };
  };
  const first = floor(0, 40);
  const last = floor(count - 40, count);
  console.log(`     After against Before where the input is noise alone: first 2 s ${first.db.toFixed(1)} dB (${first.windows} windows), ` +
    `last 2 s ${last.db.toFixed(1)} dB (${last.windows}); input's quiet level ${quiet.toFixed(1)} dBFS`);
  assert.ok(first.windows >= 5 && last.windows >= 5, "both stretches hold noise alone");
  assert.ok(last.db < -6, "the gate holds the noise down by the take's end: " + last.db.toFixed(1) + " dB");
  assert.ok(Math.abs(first.db - last.db) <= 3,
    `the floor of the first 2 s (${first.db.toFixed(1)} dB) is within 3 dB of the last 2 s' (${last.db.toFixed(1)} dB)`);
});

// A take the engine cannot write (its folder's file system is full) fails at once, and the page
// shows the engine's own reason within a second, not a time-out long after. The full file system
// is a small tmpfs mounted over the takes' folder, so this needs root.
test("microphone test: a take that cannot be written shows the engine's reason at once", async (ctx) => {
  const { page } = ctx;
  if (!ctx.system || process.getuid() !== 0) {
    console.log("     skipped: needs root to mount a full file system");
    return;
  }
  const takes = path.join(ctx.system.env.XDG_DATA_HOME, "VeskStudio", "mictest");
  fs.mkdirSync(takes, { recursive: true, mode: 0o700 });
  run("mount", ["-t", "tmpfs", "-o", "size=64k,mode=0700", "tmpfs", takes]);
  try {
    await page.fill("#mic-seconds", "8");
    await page.click("#mic-record");
    const clicked = Date.now();
    await page.waitForSelector("#mic-status.error", { timeout: 8000 });
    const shownAfter = Date.now() - clicked;
    const text = await page.textContent("#mic-status");
    console.log(`     shown after ${shownAfter} ms: ${text}`);
    assert.match(text, /space/i, "the engine's reason: " + text);
    assert.ok(shownAfter < 2500, "shown within a second of the failure: " + shownAfter + " ms after the click");
    assert.equal(await page.isEnabled("#mic-record"), true, "a new take can be recorded");
  } finally {
    childProcess.spawnSync("umount", ["-l", takes]);
  }
  // Recording works again once there is room.
  await page.fill("#mic-seconds", "1");
  await page.click("#mic-record");
  await page.waitForSelector("#mic-players:not([hidden])", { timeout: 30000 });
});

// The processes called `name` that `parent` started.
function childProcesses(parent, name) {
  const found = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^[0-9]+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(path.join("/proc", entry, "stat"), "utf8");
      const comm = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (comm === name && ppid === parent) found.push(Number(entry));
    } catch (e) { /* gone meanwhile */ }
  }
  return found;
}

// What the device page shows of the engine: its badge, the meter and the figures.
async function engineShown(page) {
  return page.evaluate(() => ({
    status: document.getElementById("engine-status").getAttribute("data-status"),
    meter: parseFloat(document.getElementById("meter-bar").style.width) || 0,
    delay: document.getElementById("delay").textContent,
    dsp: document.getElementById("dsp-time").textContent,
  }));
}

// The engine killed 1.5 s into a 6 s take: the take fails within 3 s, in the page's language and
// without the names of the engine's files, and there is no take to process again.
test("microphone test: the engine killed during a take fails it at once, in the page's language", async (ctx) => {
  const { page } = ctx;
  if (!ctx.system) return;
  await useLanguage(page, "zh");
  try {
    await eventually("the engine to run", async () => (await engineShown(page)).status === "online", 30000);
    await page.fill("#mic-seconds", "6");
    await page.click("#mic-record");
    await page.waitForSelector("#mic-stop:not([disabled])");
    await sleep(1500);
    const engines = childProcesses(ctx.system.children[0].proc.pid, "vesk_engine");
    assert.equal(engines.length, 1, "one engine runs: " + JSON.stringify(engines));
    process.kill(engines[0], "SIGKILL");
    const killed = Date.now();
    await page.waitForSelector("#mic-status.error", { timeout: 3000 });
    const text = await page.textContent("#mic-status");
    console.log(`     shown ${Date.now() - killed} ms after the kill: ${text}`);
    assert.ok(!hasOwnWords(text), "in Chinese, without internal names: " + text);
    assert.match(text, /引擎/);
    const counter = await page.textContent("#mic-status");
    await sleep(600);
    assert.equal(await page.textContent("#mic-status"), counter, "the counter has stopped");
    assert.equal(await page.isHidden("#mic-render"), true, "no take to process again");
    assert.equal(await page.isEnabled("#mic-record"), true, "a new take can be recorded");
    // While no engine runs the meter rests at zero and the figures are blank; the engine comes
    // back on its own and the page shows it again.
    const stale = [];
    await eventually("the engine back", async () => {
      const shown = await engineShown(page);
      if (shown.status !== "online" && (shown.meter !== 0 || shown.delay !== "–")) stale.push(shown);
      return shown.status === "online";
    }, 30000, 50);
    assert.deepEqual(stale, [], "nothing measured is shown while the engine is away");
    assert.ok(Date.now() - killed > 500, "the engine was away for a while");
  } finally {
    await useLanguage(page, "en");
  }
  await page.fill("#mic-seconds", "1");
  await page.click("#mic-record");
  await page.waitForSelector("#mic-players:not([hidden])", { timeout: 30000 });
});

// The audio server killed: within 5 s the page shows no running engine, neither on the device
// page (badge, meter at zero, no figures) nor on the start page the agent may send it to (no
// microphone listed as running); both come back on their own within 15 s of the server's return.
test("the audio server killed: the pages stop showing the engine, and recover when it returns", async (ctx) => {
  const { page } = ctx;
  if (!ctx.system) return;
  await eventually("the engine to run", async () => (await engineShown(page)).meter > 0, 30000);
  const shownNow = async () => {
    if (/\/shell\/index\.html/.test(page.url())) {
      return page.evaluate(() => ({ page: "start", running: document.querySelectorAll("#devices li .badge.good").length }));
    }
    return { page: "device", ...(await engineShown(page).catch(() => ({}))) };
  };
  const stale = (shown) => shown.page === "start" ? shown.running > 0
    : shown.status === "online" || shown.meter !== 0 || shown.delay !== "–" || shown.dsp !== "–";
  const server = ctx.system.children[1];
  server.proc.kill("SIGKILL");
  await server.exited;
  const killed = Date.now();
  const gone = await eventually("the page to drop the running engine", async () => {
    const shown = await shownNow().catch(() => null);
    return shown && !stale(shown) ? shown : false;
  }, 5000, 50);
  console.log(`     after ${Date.now() - killed} ms: ${JSON.stringify(gone)}`);
  for (let i = 0; i < 10; i++) {
    await sleep(200);
    const shown = await shownNow().catch(() => null);
    assert.ok(!shown || !stale(shown), "nothing running is shown while the server is away: " + JSON.stringify(shown));
  }

  ctx.system.children[1] = await ctx.system.startServer();
  const back = Date.now();
  if (!/\/shell\/index\.html/.test(page.url())) {
    await eventually("the device page to show the engine with its level", async () => {
      const shown = await engineShown(page).catch(() => ({}));
      return shown.status === "online" && shown.meter > 0;
    }, 15000, 100);
  } else {
    await eventually("the start page to show the microphone running", () =>
      page.$$eval("#devices li .badge.good", (b) => b.length === 1), 15000, 100);
    console.log(`     start page shows it running ${Date.now() - back} ms after the server's return`);
    await page.click("#devices li button.primary");
    await page.waitForURL(/\/tarselk4\/index\.html/, { timeout: 10000 });
    await eventually("the device page to show the engine with its level", async () => {
      const shown = await engineShown(page);
      return shown.status === "online" && shown.meter > 0;
    }, 10000, 100);
  }
  console.log(`     running again ${Date.now() - back} ms after the server's return`);
});

test("shell page: language, log level and back again", async (ctx) => {
  const { page } = ctx;
  await page.click("#back");
  await page.waitForURL(/\/shell\/index\.html/, { timeout: 10000 });
  await page.waitForSelector("#modes li");
  await page.selectOption("#language", "zh");
  await eventually("the page to speak Chinese", async () => (await page.textContent("#settings-title")) === "设置");
  assert.equal(await agentGet(page, "/global/language"), "zh");
  await page.screenshot({ path: path.join(ctx.artifacts, "shell-zh.png") });
  await page.selectOption("#language", "en");
  await eventually("English again", async () => (await page.textContent("#settings-title")) === "Settings");
  await page.selectOption("#log-level", "3");
  await eventually("the log level to be stored", async () => (await agentGet(page, "/global/logLevel")) === 3);
  await page.selectOption("#log-level", "2");
  // Launch on start: the login item is made, and the next shell state reports it as made.
  await page.check("#launch-on-start");
  await eventually("the login item reported", async () => (await agentGet(page, "/global/launchOnStart")) === true);
  await page.reload();
  await page.waitForSelector("#modes li");
  assert.equal(await page.isChecked("#launch-on-start"), true);
  await page.uncheck("#launch-on-start");
  await eventually("the login item gone", async () => (await agentGet(page, "/global/launchOnStart")) === false);

  await page.click("#export-diagnostics");
  await eventually("the diagnostics bundle", async () => (await page.textContent("#settings-notice")).startsWith("Diagnostics saved: /"), 20000);
  const modes = (await page.$$("#modes li")).length;
  await page.click("#add-mode");
  await eventually("one more profile", async () => (await page.$$("#modes li")).length === modes + 1);
  await page.click("#modes li:last-child button.delete");
  await page.click("#modes li:last-child button.delete");
  await eventually("the profile deleted", async () => (await page.$$("#modes li")).length === modes);
  await page.click("#add-mode");
  await eventually("one more profile again", async () => (await page.$$("#modes li")).length === modes + 1);

  // Another interface logs in: the page steps back instead of fighting for the connection, and
  // takes it back when asked.
  assert.equal(await secondLogin(page), true);
  await page.waitForSelector('#connection[data-status="replaced"]:not([hidden])');
  // A page that stepped back does nothing on a click: its controls say so.
  for (const control of ["#add-mode", "#language", "#check-update", "#modes li button"]) {
    assert.equal(await page.isDisabled(control), true, control + " is disabled while another window has the interface");
  }
  await page.click("#reconnect");
  await eventually("the page online again", () => page.$eval("#connection", (b) => b.getAttribute("data-status") === "online" && b.hidden));
  assert.equal(await page.isEnabled("#add-mode"), true, "the controls come back with the connection");
  assert.equal(await agentGet(page, "/global/language"), "en");
  assert.equal(await page.isHidden("#window-buttons"), true, "no window buttons outside the application's window");
});

// Renaming a profile on the start page: a name another profile has is refused with a reason, and
// a reason (an empty name's too) goes with the next successful rename.
test("start page: a profile's name taken by another is refused with a reason", async (ctx) => {
  const { page } = ctx;
  const rename = async (row, name) => {
    const item = page.locator("#modes li").nth(row);
    await item.locator("button", { hasText: "Rename" }).click();
    await page.fill("#modes li input", name);
    await page.press("#modes li input", "Enter");
  };
  const names = () => page.$$eval("#modes li .name", (n) => n.map((x) => x.textContent));
  await eventually("two profiles", async () => (await names()).length >= 2 || (await page.click("#add-mode"), false), 10000, 500);
  const [first, second] = await names();
  await rename(1, first);
  await eventually("the reason", async () => (await page.textContent("#modes-notice")) === "This name is already taken.");
  await page.press("#modes li input", "Escape");
  await rename(1, "");
  await eventually("the reason", async () => (await page.textContent("#modes-notice")) === "Enter a name.");
  await page.press("#modes li input", "Escape");
  assert.deepEqual((await names()).slice(0, 2), [first, second], "both keep their names");
  await rename(1, second + " renamed");
  await eventually("the rename", async () => (await names())[1] === second + " renamed");
  assert.equal(await page.textContent("#modes-notice"), "", "the success clears the reason");
  assert.equal(await page.$eval("#modes-notice", (n) => n.classList.contains("error")), false);
  await rename(1, second);
  await eventually("the name back", async () => (await names())[1] === second);
});

// An update check whose feed does not answer ends with the failure shown, not "Checking…" for ever.
test("an update check that cannot reach the feed ends with the failure", async (ctx) => {
  const { page } = ctx;
  await page.click("#check-update");
  const shown = await eventually("the check's outcome", async () => {
    const text = await page.textContent("#settings-notice");
    return text.startsWith("Could not check for updates: ") ? text : false;
  }, 20000);
  assert.equal(await page.$eval("#settings-notice", (n) => n.classList.contains("error")), true, shown);
});

// Every text of both pages in each language the application offers: none left in English, and
// Traditional Chinese in its own characters.
test("every text of both pages in every language", async (ctx) => {
  const { page } = ctx;
  const settingsTitle = { en: "Settings", zh: "设置", tw: "設定", es: "Ajustes" };
  const pageLanguage = { en: "en", zh: "zh-Hans", tw: "zh-Hant", es: "es" };
  const seen = {};
  if (!/\/shell\/index\.html/.test(page.url())) {
    await page.click("#back");
    await page.waitForURL(/\/shell\/index\.html/, { timeout: 10000 });
  }
  await page.waitForSelector("#modes li");
  for (const code of ["en", "zh", "tw", "es"]) {
    await page.selectOption("#language", code);
    await eventually("the shell in " + code, async () => (await page.textContent("#settings-title")) === settingsTitle[code]);
    const shell = await pageTexts(page);
    await page.click("#devices li button.primary");
    await page.waitForURL(/\/tarselk4\/index\.html/, { timeout: 10000 });
    await eventually("the device page in " + code, () => page.evaluate((lang) => document.documentElement.lang === lang &&
      document.getElementById("engine-status").textContent !== "" && !!document.getElementById("eq-profile") &&
      !!document.querySelector("#profiles li.active"), pageLanguage[code]), 20000);
    await sleep(500);
    if (code !== "en") await page.screenshot({ path: path.join(ctx.artifacts, "device-" + code + ".png") });
    const device = await pageTexts(page);
    seen[code] = { shell, device };
    await page.click("#back");
    await page.waitForURL(/\/shell\/index\.html/, { timeout: 10000 });
    await page.waitForSelector("#modes li");
  }
  await page.selectOption("#language", "en");
  await eventually("English again", async () => (await page.textContent("#settings-title")) === "Settings");

  const problems = [];
  for (const code of ["zh", "tw", "es"]) {
    for (const which of ["shell", "device"]) {
      const english = new Map(seen.en[which].map((e) => [e.where, e.text]));
      for (const { where, text } of seen[code][which]) {
        const untranslated = code === "es" ? english.get(where) === text && hasOwnWords(text) : hasOwnWords(text);
        if (untranslated) problems.push(`${code} ${which} ${where}: ${JSON.stringify(text)}`);
      }
    }
  }
  const traditional = seen.tw.shell.concat(seen.tw.device).map((e) => e.text);
  for (const c of simplifiedCharacters(traditional)) problems.push("tw: Simplified character " + c);
  assert.ok(problems.length === 0, "texts not in the page's language:\n       " + problems.join("\n       "));
});

// Inside the application's window the injected bridge gives the page its window commands: the
// buttons appear and post the commands to the "veskWindow" handler, as WebKit delivers them.
test("window buttons through the injected bridge", async (ctx) => {
  const page = await ctx.browser.newPage({ viewport: { width: 1100, height: 752 } });
  await page.addInitScript(() => {
    window.posted = [];
    window.webkit = { messageHandlers: { veskWindow: { postMessage: (m) => window.posted.push(m) } } };
  });
  await page.addInitScript({ path: path.join(__dirname, "..", "..", "resources", "vesk-bridge.mac.js") });
  await page.goto(ctx.url);
  await page.waitForSelector("#window-buttons:not([hidden])");
  for (const command of ["minimize", "maximize", "close"]) await page.click(".win-" + command);
  assert.deepEqual(await page.evaluate(() => window.posted), ["minimize", "maximize", "close"]);
  await page.screenshot({ path: path.join(ctx.artifacts, "shell-window.png") });
  await page.close();
});

// When the application quits, an open page says so (and how to come back), instead of claiming
// that another window has the interface. Runs last: it ends the application.
test("a page open when the application quits says it stopped", async (ctx) => {
  const { page } = ctx;
  if (!ctx.system) return;
  // The page comes back from the window that took the interface over.
  await page.goto(ctx.url);
  await page.reload();
  await page.waitForSelector("#modes li");
  await eventually("the page online", () => page.$eval("#connection", (b) => b.getAttribute("data-status") === "online"));
  const end = await ctx.system.children[0].stop();
  assert.deepEqual(end, { code: 0, signal: null }, "the application ends cleanly");
  await page.waitForSelector('#connection[data-status="stopped"]:not([hidden])', { timeout: 10000 });
  const text = await page.textContent("#connection");
  assert.match(text, /stopped/);
  assert.doesNotMatch(text, /another window/);
  assert.equal(await page.isDisabled("#add-mode"), true);
  await sleep(5000);
  assert.equal(await page.getAttribute("#connection", "data-status"), "stopped", "the page keeps saying so while it retries");
  await page.screenshot({ path: path.join(ctx.artifacts, "stopped.png") });
});

// The page in the application's web view (WebKitGTK) loads from the HTTP server, logs in and says
// which page it shows; the agent's log records both. A browser page then takes the interface over:
// the window's page must step back rather than log in again and again.
const windowTests = [];
windowTests.push({ name: "the page in the application's window logs in and yields to another interface", body: async (ctx) => {
  const logins = () => (fs.existsSync(ctx.log) ? fs.readFileSync(ctx.log, "utf8").split("WS 鉴权成功").length - 1 : 0);
  await eventually("the window's page to log in and show the shell", () =>
    fs.existsSync(ctx.log) && fs.readFileSync(ctx.log, "utf8").includes("WS 收到 uiReady: page=shell"), 60000, 200);
  const before = logins();
  const { page } = ctx;
  await page.goto(ctx.url);
  await page.waitForSelector("#devices li", { timeout: 20000 });
  await eventually("the browser's login", () => logins() === before + 1, 10000);
  await sleep(3000);
  assert.equal(logins(), before + 1, "the window's page stays stepped back");
  assert.equal(await page.isHidden("#connection"), true, "the browser page keeps the interface");
  await page.screenshot({ path: path.join(ctx.artifacts, "window-takeover.png") });
} });

// -- runner -------------------------------------------------------------------------------------

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const artifacts = path.resolve(args.artifacts || "web-artifacts");
  fs.mkdirSync(artifacts, { recursive: true });
  for (const name of fs.readdirSync(artifacts)) if (/^failure-.*\.png$/.test(name)) fs.rmSync(path.join(artifacts, name));
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "vesk-web-"));
  let system = null;
  let browser = null;
  let failed = 0;
  try {
    let url = args.url;
    if (!url) {
      system = await startSystem(args, work);
      url = system.url;
    }
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      args: ["--no-sandbox", "--headless", "--autoplay-policy=no-user-gesture-required"],
    });
    const context = await browser.newContext({ viewport: { width: 1100, height: 752 } });
    await context.addInitScript(recordSets);
    const page = await context.newPage();
    const pageErrors = [];
    page.on("pageerror", (e) => pageErrors.push(e.message));
    page.setDefaultTimeout(15000);
    const ctx = { browser, page, url, artifacts, log: system && system.log, system };
    // --only <text>: the tests whose name holds the text, after those that open the pages.
    const chosen = (args.window !== undefined ? windowTests : tests)
      .filter((t, i) => !args.only || i < 2 || t.name.includes(args.only));
    for (const t of chosen) {
      const started = Date.now();
      try {
        await t.body(ctx);
        assert.deepEqual(pageErrors, [], "no script errors in the page");
        console.log(`ok   ${t.name} (${Date.now() - started} ms)`);
      } catch (e) {
        failed++;
        console.log(`FAIL ${t.name}\n     ${(e && e.stack) || e}`);
        await page.screenshot({ path: path.join(artifacts, "failure-" + chosen.indexOf(t) + ".png") }).catch(() => {});
        pageErrors.length = 0;
      }
    }
  } catch (e) {
    failed++;
    console.log("FAIL setting up: " + ((e && e.stack) || e));
  } finally {
    if (browser) await browser.close();
    if (system) {
      // The application must end cleanly: a sanitizer report at its exit fails the run.
      for (const child of system.children) {
        const end = await child.stop();
        if (end.code !== 0) {
          failed++;
          console.log(`FAIL ${child.name} ended with ${JSON.stringify(end)}`);
        }
      }
      if (failed) for (const child of system.children) console.log(`--- ${child.name} output ---\n${child.output.slice(-4000)}`);
    }
    fs.rmSync(work, { recursive: true, force: true });
  }
  const count = args.window !== undefined ? windowTests.length : args.only ? "the chosen" : tests.length;
  console.log(failed ? `${failed} failed of ${count}` : `all ${count} passed; screenshots in ${artifacts}`);
  process.exit(failed ? 1 : 0);
}

main();

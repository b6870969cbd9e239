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
//       runs the tests against an agent that is already running.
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

// A few seconds of speech with pauses, and pink noise under all of it, at 48 kHz mono.
function makeSpeech(dir) {
  const words = path.join(dir, "words.wav");
  run("espeak-ng", ["-s", "150", "-w", words, "Testing the microphone. One, two, three. The quick brown fox jumps over the lazy dog."]);
  const speech = path.join(dir, "speech48.wav");
  run("sox", [words, "-r", "48000", "-c", "1", "-b", "16", speech, "pad", "0", "1.0"]);
  const seconds = childProcess.execFileSync("soxi", ["-D", speech]).toString().trim();
  const noise = path.join(dir, "noise.wav");
  run("sox", ["-n", "-r", "48000", "-c", "1", "-b", "16", noise, "synth", seconds, "pinknoise", "vol", "0.03"]);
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
  const server = new Child("audio server", path.resolve(args.server),
    ["--no-pipewire", "--folder", env.VESK_AUDIO_SERVER_DIR, "--plugins", path.resolve(args.plugins), "--config", config,
      "--state", path.join(work, "audio-state")], { env });
  await server.waitFor(/serving/, 30000);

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
    return { url, log, children: [app, server] };
  }
  const app = new Child("VeskStudio", path.resolve(args.app), ["--headless"], { env, cwd: work });
  const match = await app.waitFor(/http:\/\/127\.0\.0\.1:\d+\/\S*#veskWsPort=\d+&veskToken=\S+/, 60000);
  return { url: match[0], children: [app, server] };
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
  assert.deepEqual(wrongToken, [{ op: "error", code: "ERR_UNAUTHORIZED" }]);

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
    const played = await page.evaluate(async (elementId) => {
      const audio = document.getElementById(elementId);
      audio.muted = true;
      await audio.play();
      await new Promise((r) => setTimeout(r, 400));
      const t = audio.currentTime;
      audio.pause();
      audio.currentTime = 0;
      audio.muted = false;
      return { t, duration: audio.duration };
    }, id);
    assert.ok(played.t > 0, id + " plays: " + JSON.stringify(played));
    assert.ok(played.duration > 1.5 && played.duration < 3, id + " lasts about two seconds: " + JSON.stringify(played));
  }
  await page.locator('section[aria-labelledby="mic-title"]').screenshot({ path: path.join(ctx.artifacts, "mictest.png") });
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
  await page.click("#reconnect");
  await eventually("the page online again", () => page.$eval("#connection", (b) => b.getAttribute("data-status") === "online" && b.hidden));
  assert.equal(await agentGet(page, "/global/language"), "en");
  assert.equal(await page.isHidden("#window-buttons"), true, "no window buttons outside the application's window");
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
    const page = await context.newPage();
    const pageErrors = [];
    page.on("pageerror", (e) => pageErrors.push(e.message));
    page.setDefaultTimeout(15000);
    const ctx = { browser, page, url, artifacts, log: system && system.log };
    const chosen = args.window !== undefined ? windowTests : tests;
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
  const count = args.window !== undefined ? windowTests.length : tests.length;
  console.log(failed ? `${failed} failed of ${count}` : `all ${count} passed; screenshots in ${artifacts}`);
  process.exit(failed ? 1 : 0);
}

main();

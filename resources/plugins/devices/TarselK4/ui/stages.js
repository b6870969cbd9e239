// The processing stages of the Tarsel K4 in the engine's order, each with the parameters its
// processor reads and the ranges it accepts (a value outside is clamped by the processor, so the
// sliders stop where the processor does). Flags are the numbers 0 and 1.
(function () {
  "use strict";

  // [key, min, max, step] for numbers; [key] alone for a flag.
  var STAGES = [
    { key: "de_popper", params: [
      ["trigger_db", -36, -3, 0.5], ["relative_threshold_enable"], ["relative_threshold_db", 3, 18, 0.5],
      ["absolute_floor_db", -90, -24, 0.5], ["voice_min_db", -90, -24, 0.5], ["voice_track_ms", 120, 2500, 10],
      ["reduction_db", -30, 0, 0.5], ["low_band_hz", 60, 400, 1], ["process_low_band_hz", 40, 250, 1],
      ["low_band_mix", 0, 1, 0.01], ["transient_threshold_db", 1, 12, 0.5], ["attack_ms", 0.2, 30, 0.1],
      ["release_ms", 10, 500, 1], ["hold_ms", 0, 80, 1], ["link_channels"]] },
    { key: "Rnnoise", params: [["intensity", 0, 1, 0.01]], defaults: { intensity: 1 } },
    { key: "EqChain", params: [], eq: true },
    { key: "de_esser", params: [
      ["threshold_db", -48, -3, 0.5], ["relative_threshold_enable"], ["relative_threshold_db", 3, 18, 0.5],
      ["absolute_floor_db", -90, -24, 0.5], ["voice_min_db", -90, -24, 0.5], ["voice_track_ms", 150, 3000, 10],
      ["max_reduction_db", 0, 30, 0.5], ["split_hz", 2500, 16000, 50], ["center_hz", 3500, 14000, 50],
      ["bandwidth_q", 0.6, 8, 0.1], ["ratio", 1, 20, 0.1], ["attack_ms", 0.2, 50, 0.1], ["release_ms", 5, 500, 1],
      ["mix", 0, 1, 0.01], ["link_channels"]] },
    { key: "noise_gate", params: [
      ["threshold_db", -90, 0, 0.5], ["relative_threshold_enable"], ["relative_threshold_db", 3, 30, 0.5],
      ["absolute_floor_db", -90, -24, 0.5], ["noise_track_ms", 150, 5000, 10], ["attack_ms", 0.1, 100, 0.1],
      ["release_ms", 5, 2000, 1], ["hold_ms", 0, 2000, 5], ["attenuation_db", -60, 0, 0.5],
      ["expansion_ratio", 1, 8, 0.1], ["knee_db", 0, 24, 0.5], ["hysteresis_db", 0.5, 12, 0.5],
      ["vad_influence", 0, 1, 0.01]] },
    { key: "auto_gain", params: [
      ["target_voice_db", -60, -9, 0.5], ["strength", 0, 1, 0.01], ["max_gain_db", 0, 24, 0.5],
      ["min_gain_db", -24, 0, 0.5], ["gain_up_ms", 100, 6000, 10], ["gain_down_ms", 20, 2000, 5],
      ["silence_return_ms", 250, 10000, 50], ["hold_ms", 0, 2000, 5], ["voice_confidence_threshold", 0.05, 0.95, 0.01],
      ["noise_guard_db", -90, -24, 0.5], ["max_output_noise_db", -90, -24, 0.5], ["peak_guard_db", -12, -0.5, 0.5],
      ["speech_low_hz", 40, 500, 5], ["speech_high_hz", 1000, 12000, 50], ["transient_reject_db", 2, 24, 0.5],
      ["mix", 0, 1, 0.01], ["link_channels"]] },
    { key: "compressor", params: [
      ["threshold_db", -80, 0, 0.5], ["ratio", 1, 40, 0.1], ["knee_db", 0, 36, 0.5], ["attack_ms", 0.1, 500, 0.1],
      ["release_ms", 5, 5000, 5], ["makeup_db", -24, 36, 0.5], ["rms_ms", 1, 500, 1],
      ["sidechain_hpf_hz", 0, 500, 5], ["link_channels"]] },
    { key: "reverb_compressor", params: [
      ["amount", 0, 1, 0.01], ["max_reduction_db", 0, 30, 0.5], ["sensitivity", 0, 1, 0.01],
      ["absolute_floor_db", -90, -24, 0.5], ["tail_ms", 80, 1800, 10], ["attack_ms", 1, 200, 1],
      ["release_ms", 20, 2000, 5], ["detector_low_hz", 60, 1000, 5], ["detector_high_hz", 1200, 12000, 50],
      ["low_preserve_hz", 60, 500, 5], ["low_preserve_amount", 0, 1, 0.01], ["high_damping_hz", 1500, 12000, 50],
      ["high_damping_db", 0, 18, 0.5], ["voice_protect", 0, 1, 0.01], ["artifact_smooth", 0, 1, 0.01],
      ["mix", 0, 1, 0.01], ["link_channels"]] },
    { key: "ir_reverb", params: [
      ["mix", 0, 1, 0.01], ["tail_ms", 10, 1200, 5], ["pre_delay_ms", 0, 60, 0.5], ["decay", 0.05, 0.98, 0.01],
      ["damping", 0, 1, 0.01], ["density", 8, 512, 1], ["width", 0, 1, 0.01], ["low_cut_hz", 20, 800, 5],
      ["high_cut_hz", 1200, 18000, 50], ["output_trim_db", -18, 6, 0.5]] },
    { key: "limiter", params: [
      ["ceiling_dbFs", -20, 0, 0.1], ["threshold_db", -60, 0, 0.5], ["lookahead_ms", 0, 10, 0.1],
      ["attack_ms", 0.1, 20, 0.1], ["release_ms", 20, 2000, 5], ["hold_ms", 0, 200, 1], ["knee_db", 0, 12, 0.5],
      ["makeup_db", -12, 24, 0.5], ["output_trim_db", -24, 6, 0.5], ["max_gain_reduction_db", 0, 48, 0.5],
      ["true_peak_enable"], ["adaptive_release"], ["clip_guard_enable"]] }
  ];

  // The equaliser's seven bands as the agent seeds them, shown while a profile has no EQ profile.
  var DEFAULT_BANDS = [
    { enable: 0, gainDb: 0, freq: 100, order: 4, s: 0.707, type: "low_shelf" },
    { enable: 0, gainDb: 0, freq: 350, order: 2, q: 1, type: "peaking" },
    { enable: 0, gainDb: 0, freq: 650, order: 2, q: 1, type: "peaking" },
    { enable: 0, gainDb: 0, freq: 2100, order: 2, q: 1, type: "peaking" },
    { enable: 0, gainDb: 0, freq: 5100, order: 2, q: 0.707, type: "peaking" },
    { enable: 0, gainDb: 0, freq: 7800, order: 2, q: 0.707, type: "peaking" },
    { enable: 0, gainDb: 0, freq: 11000, order: 2, s: 2, type: "high_shelf" }
  ];
  var BAND_TYPES = ["peaking", "low_shelf", "high_shelf", "hpf", "lpf"];
  var BAND_RANGES = { freq: [20, 20000], gainDb: [-24, 24, 0.5], q: [0.1, 10, 0.01], s: [0.1, 2, 0.01] };

  // Parameter names from their keys: words and units.
  var WORDS = {
    en: { db: "dB", dbfs: "dBFS", ms: "ms", hz: "Hz", q: "Q", hpf: "high-pass", rms: "RMS", vad: "voice detection",
      lookahead: "look-ahead", sidechain: "side-chain" },
    zh: { threshold: "阈值", relative: "相对", absolute: "绝对", floor: "下限", voice: "人声", min: "最小", max: "最大",
      track: "跟踪", reduction: "衰减量", low: "低", high: "高", band: "频段", process: "处理", mix: "混合",
      transient: "瞬态", attack: "起音", release: "释放", hold: "保持", link: "联动", channels: "声道",
      intensity: "强度", split: "分频", center: "中心", bandwidth: "带宽", ratio: "比率", noise: "噪声",
      attenuation: "衰减", expansion: "扩展", knee: "拐点", hysteresis: "回差", influence: "影响", target: "目标",
      strength: "力度", gain: "增益", up: "提升", down: "降低", silence: "静音", "return": "回归",
      confidence: "置信度", guard: "保护", output: "输出", peak: "峰值", speech: "语音", reject: "抑制",
      makeup: "补偿", rms: "RMS", sidechain: "侧链", hpf: "高通", amount: "程度", sensitivity: "灵敏度",
      tail: "尾音", detector: "检测", preserve: "保留", damping: "阻尼", protect: "保护", artifact: "伪影",
      smooth: "平滑", pre: "预", delay: "延迟", decay: "衰减", density: "密度", width: "宽度", cut: "切除",
      trim: "微调", ceiling: "上限", lookahead: "前瞻", "true": "真", adaptive: "自适应", clip: "削波",
      enable: "开启", vad: "人声检测", db: "dB", dbfs: "dBFS", ms: "ms", hz: "Hz", q: "Q" }
  };
  var UNITS = { db: 1, dbfs: 1, ms: 1, hz: 1 };

  function paramLabel(key, language) {
    var words = WORDS[language === "zh" || language === "tw" ? "zh" : "en"];
    var parts = key.toLowerCase().split("_");
    var unit = UNITS[parts[parts.length - 1]] ? parts.pop() : null;
    if (parts[parts.length - 1] === "enable" && parts.length > 1) parts.pop();
    var zh = words === WORDS.zh;
    var text = parts.map(function (p) { return words[p] || p; }).join(zh ? "" : " ");
    if (!zh) text = text.charAt(0).toUpperCase() + text.slice(1);
    return unit ? text + " (" + words[unit] + ")" : text;
  }

  window.VeskStages = Object.freeze({
    STAGES: STAGES, DEFAULT_BANDS: DEFAULT_BANDS, BAND_TYPES: BAND_TYPES, BAND_RANGES: BAND_RANGES, paramLabel: paramLabel
  });
})();

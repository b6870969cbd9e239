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

  // Parameter names: English from the key's words; the other languages name each parameter
  // whole (a word-by-word name reads wrongly in them). The key's unit is kept as it is.
  var WORDS = { db: "dB", dbfs: "dBFS", ms: "ms", hz: "Hz", q: "Q", hpf: "high-pass", rms: "RMS",
    vad: "voice detection", lookahead: "look-ahead", sidechain: "side-chain" };
  var NAMES = {
    zh: {
      trigger: "触发阈值", relative_threshold: "相对阈值", absolute_floor: "绝对下限", voice_min: "人声最低电平",
      voice_track: "人声跟踪", reduction: "衰减量", low_band: "低频段", process_low_band: "处理低频段", low_band_mix: "低频段混合",
      transient_threshold: "瞬态阈值", attack: "起音", release: "释放", hold: "保持", link_channels: "联动声道",
      intensity: "强度", threshold: "阈值", max_reduction: "最大衰减量", split: "分频点", center: "中心频率",
      bandwidth_q: "带宽 Q 值", ratio: "比率", mix: "混合", noise_track: "噪声跟踪", attenuation: "衰减",
      expansion_ratio: "扩展比率", knee: "拐点", hysteresis: "回差", vad_influence: "人声检测影响", target_voice: "目标人声电平",
      strength: "力度", max_gain: "最大增益", min_gain: "最小增益", gain_up: "增益提升时间", gain_down: "增益降低时间",
      silence_return: "静音回归时间", voice_confidence_threshold: "人声置信度阈值", noise_guard: "噪声保护",
      max_output_noise: "最大输出噪声", peak_guard: "峰值保护", speech_low: "语音下限", speech_high: "语音上限",
      transient_reject: "瞬态抑制", makeup: "补偿增益", rms: "RMS 窗口", sidechain_hpf: "侧链高通", amount: "程度",
      sensitivity: "灵敏度", tail: "尾音", detector_low: "检测下限", detector_high: "检测上限", low_preserve: "低频保留",
      low_preserve_amount: "低频保留程度", high_damping: "高频阻尼", voice_protect: "人声保护", artifact_smooth: "伪影平滑",
      pre_delay: "预延迟", decay: "衰减", damping: "阻尼", density: "密度", width: "宽度", low_cut: "低切", high_cut: "高切",
      output_trim: "输出微调", ceiling: "上限", lookahead: "前瞻", max_gain_reduction: "最大增益衰减", true_peak: "真峰值",
      adaptive_release: "自适应释放", clip_guard: "削波保护"
    },
    tw: {
      trigger: "觸發閾值", relative_threshold: "相對閾值", absolute_floor: "絕對下限", voice_min: "人聲最低音量",
      voice_track: "人聲追蹤", reduction: "衰減量", low_band: "低頻段", process_low_band: "處理低頻段", low_band_mix: "低頻段混合",
      transient_threshold: "暫態閾值", attack: "起音", release: "釋放", hold: "保持", link_channels: "連動聲道",
      intensity: "強度", threshold: "閾值", max_reduction: "最大衰減量", split: "分頻點", center: "中心頻率",
      bandwidth_q: "頻寬 Q 值", ratio: "比率", mix: "混合", noise_track: "噪音追蹤", attenuation: "衰減",
      expansion_ratio: "擴展比率", knee: "拐點", hysteresis: "遲滯", vad_influence: "人聲偵測影響", target_voice: "目標人聲音量",
      strength: "力度", max_gain: "最大增益", min_gain: "最小增益", gain_up: "增益提升時間", gain_down: "增益降低時間",
      silence_return: "靜音回復時間", voice_confidence_threshold: "人聲信賴度閾值", noise_guard: "噪音保護",
      max_output_noise: "最大輸出噪音", peak_guard: "峰值保護", speech_low: "語音下限", speech_high: "語音上限",
      transient_reject: "暫態抑制", makeup: "補償增益", rms: "RMS 視窗", sidechain_hpf: "側鏈高通", amount: "程度",
      sensitivity: "靈敏度", tail: "尾音", detector_low: "偵測下限", detector_high: "偵測上限", low_preserve: "低頻保留",
      low_preserve_amount: "低頻保留程度", high_damping: "高頻阻尼", voice_protect: "人聲保護", artifact_smooth: "偽影平滑",
      pre_delay: "預延遲", decay: "衰減", damping: "阻尼", density: "密度", width: "寬度", low_cut: "低切", high_cut: "高切",
      output_trim: "輸出微調", ceiling: "上限", lookahead: "前瞻", max_gain_reduction: "最大增益衰減", true_peak: "真實峰值",
      adaptive_release: "自適應釋放", clip_guard: "削波保護"
    },
    es: {
      trigger: "Umbral de disparo", relative_threshold: "Umbral relativo", absolute_floor: "Suelo absoluto",
      voice_min: "Nivel mínimo de voz", voice_track: "Seguimiento de voz", reduction: "Reducción",
      low_band: "Banda grave", process_low_band: "Banda grave procesada", low_band_mix: "Mezcla de banda grave",
      transient_threshold: "Umbral de transitorios", attack: "Ataque", release: "Liberación", hold: "Retención",
      link_channels: "Canales enlazados", intensity: "Intensidad", threshold: "Umbral",
      max_reduction: "Reducción máxima", split: "Punto de división", center: "Frecuencia central",
      bandwidth_q: "Ancho de banda (Q)", ratio: "Relación", mix: "Mezcla", noise_track: "Seguimiento de ruido",
      attenuation: "Atenuación", expansion_ratio: "Relación de expansión", knee: "Codo",
      hysteresis: "Histéresis", vad_influence: "Influencia de la detección de voz",
      target_voice: "Nivel de voz objetivo", strength: "Fuerza", max_gain: "Ganancia máxima",
      min_gain: "Ganancia mínima", gain_up: "Tiempo de subida", gain_down: "Tiempo de bajada",
      silence_return: "Retorno en silencio", voice_confidence_threshold: "Umbral de confianza de voz",
      noise_guard: "Protección de ruido", max_output_noise: "Ruido de salida máximo",
      peak_guard: "Protección de picos", speech_low: "Límite grave de voz", speech_high: "Límite agudo de voz",
      transient_reject: "Rechazo de transitorios", makeup: "Ganancia de compensación", rms: "Ventana RMS",
      sidechain_hpf: "Paso alto de cadena lateral", amount: "Cantidad", sensitivity: "Sensibilidad",
      tail: "Cola", detector_low: "Detector grave", detector_high: "Detector agudo",
      low_preserve: "Conservación de graves", low_preserve_amount: "Cantidad de graves conservados",
      high_damping: "Amortiguación de agudos", voice_protect: "Protección de voz",
      artifact_smooth: "Suavizado de artefactos", pre_delay: "Predemora", decay: "Decaimiento",
      damping: "Amortiguación", density: "Densidad", width: "Anchura", low_cut: "Corte de graves",
      high_cut: "Corte de agudos", output_trim: "Ajuste de salida", ceiling: "Techo", lookahead: "Anticipación",
      max_gain_reduction: "Reducción de ganancia máxima", true_peak: "Pico real",
      adaptive_release: "Liberación adaptativa", clip_guard: "Protección contra recorte"
    }
  };
  var UNITS = { db: "dB", dbfs: "dBFS", ms: "ms", hz: "Hz" };

  function paramLabel(key, language) {
    var parts = key.toLowerCase().split("_");
    var unit = UNITS[parts[parts.length - 1]] ? UNITS[parts.pop()] : null;
    if (parts[parts.length - 1] === "enable" && parts.length > 1) parts.pop();
    var names = NAMES[language];
    var text;
    if (names && Object.prototype.hasOwnProperty.call(names, parts.join("_"))) {
      text = names[parts.join("_")];
    } else {
      text = parts.map(function (p) { return WORDS[p] || p; }).join(" ");
      text = text.charAt(0).toUpperCase() + text.slice(1);
    }
    return unit ? text + " (" + unit + ")" : text;
  }

  window.VeskStages = Object.freeze({
    STAGES: STAGES, DEFAULT_BANDS: DEFAULT_BANDS, BAND_TYPES: BAND_TYPES, BAND_RANGES: BAND_RANGES, paramLabel: paramLabel
  });
})();

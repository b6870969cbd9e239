// What the shell page and the device pages share: the interface texts in the languages the
// application's menu knows, element building (text only: names that come from the state are never
// parsed as markup), the window buttons and the connection banner.
(function () {
  "use strict";

  // The languages of the setting "/global/language"; the status menu uses the same codes.
  var LANGUAGES = [
    { code: "en", name: "English" },
    { code: "zh", name: "简体中文" },
    { code: "tw", name: "繁體中文" },
    { code: "es", name: "Español" }
  ];

  var TEXTS = {
    en: {
      "confirm.sure": "Delete — sure?",
      "app.title": "VESK Studio",
      "win.minimize": "Minimize", "win.maximize": "Maximize", "win.close": "Close",
      "conn.connecting": "Connecting to VESK Studio…", "conn.offline": "Connection lost — reconnecting…",
      "conn.unauthorized": "The interface was refused (old link). Reopen it from the VESK Studio menu.",
      "conn.noEndpoint": "Open this page from VESK Studio: its address lacks the connection details.",
      "conn.replaced": "VESK Studio is open in another window.", "conn.reconnect": "Use it here",
      "conn.stopped": "VESK Studio has stopped. Once it runs again, open this page again from VESK Studio.",
      "shell.devices": "Microphones", "shell.noDevice": "Looking for your microphone… Connect a VESK Tarsel K4.",
      "shell.open": "Open", "shell.modes": "Profiles", "shell.modesHelp": "A profile remembers which scene each microphone uses.",
      "shell.addMode": "Add profile", "shell.rename": "Rename", "shell.delete": "Delete", "shell.select": "Use",
      "shell.active": "in use", "shell.renamePrompt": "New name", "shell.save": "Save", "shell.cancel": "Cancel",
      "settings.title": "Settings", "settings.language": "Language", "settings.logLevel": "Log level",
      "settings.launchOnStart": "Launch VESK Studio when I log in", "settings.diagnostics": "Export diagnostics",
      "settings.update": "Check for updates", "settings.version": "Version",
      "log.0": "Errors", "log.1": "Warnings", "log.2": "Information", "log.3": "Debug",
      "diag.ok": "Diagnostics saved: ", "diag.fail": "Could not create the diagnostics bundle.",
      "update.checking": "Checking for updates…", "update.none": "You're on the latest version.",
      "update.found": "A new version is available: ", "update.upgraded": "Updated from ",
      "update.failed": "Could not check for updates: ",
      "status.starting": "Engine starting", "status.online": "Engine running", "status.offline": "Engine stopped",
      "status.waitingPermission": "Waiting for microphone access", "status.permissionDenied": "Microphone access denied",
      "status.waitingDevice": "Waiting for the microphone", "status.connecting": "Connecting to the engine",
      "status.unknown": "Engine status: ",
      "dev.back": "All devices", "dev.profiles": "Scenes", "dev.addProfile": "New", "dev.copyProfile": "Copy",
      "dev.deleteProfile": "Delete", "dev.newName": "Name for a new scene or copy (optional)",
      "dev.preset": "preset", "dev.meter": "Output level", "dev.delay": "Delay", "dev.dsp": "Processing time",
      "dev.stages": "Processing", "dev.on": "On",
      "eq.title": "Equaliser", "eq.profile": "EQ profile", "eq.add": "New EQ profile", "eq.delete": "Delete",
      "eq.reset": "Reset bands", "eq.band": "Band", "eq.type": "Type", "eq.freq": "Frequency", "eq.gain": "Gain",
      "eq.q": "Q", "eq.s": "Slope", "eq.none": "Built-in bands (edit a band to make an EQ profile)",
      "eq.peaking": "Peak", "eq.low_shelf": "Low shelf", "eq.high_shelf": "High shelf", "eq.hpf": "High-pass", "eq.lpf": "Low-pass",
      "mic.title": "Microphone test", "mic.help": "Record up to 15 seconds, then compare the raw take with the processed one.",
      "mic.record": "Record", "mic.stop": "Stop", "mic.rerender": "Process again with current settings",
      "mic.before": "Before (raw)", "mic.after": "After (processed)", "mic.recording": "Recording… ",
      "mic.finishing": "Processing the take…", "mic.ready": "Ready: ", "mic.error": "Test failed: ", "mic.seconds": "Seconds",
      "stage.de_popper": "De-popper", "stage.Rnnoise": "Noise suppression", "stage.EqChain": "Equaliser",
      "stage.de_esser": "De-esser", "stage.noise_gate": "Noise gate", "stage.auto_gain": "Automatic gain",
      "stage.compressor": "Compressor", "stage.reverb_compressor": "De-reverb", "stage.ir_reverb": "Reverb",
      "stage.limiter": "Limiter",
      "dev.off": "Off", "dev.copySuffix": " copy",
      "why.blank": "A name cannot be only spaces.", "why.empty": "Enter a name.",
      "why.tooLong": "A name can have at most {max} characters; this one has {n}.", "why.tooLongMax": "A name can have at most {max} characters.",
      "why.slash": "A name cannot contain \"/\".", "why.tilde": "A name cannot contain \"~\".",
      "why.number": "A name cannot be only a number.", "why.reserved": "\"{name}\" is reserved; choose another name.",
      "why.duplicate": "This name is already taken.", "why.badName": "This name cannot be used.",
      "why.notFound": "It no longer exists.", "why.notReady": "VESK Studio is not ready yet; try again in a moment.",
      "why.disconnected": "The connection to VESK Studio was lost.", "why.timeout": "VESK Studio did not answer in time.",
      "why.engine": "The audio engine did not take the change.", "why.generic": "VESK Studio refused this.",
      "mic.clamped": "A take lasts {min} to {max} seconds: set to {n}.",
      "mic.engineStopped": "the audio engine stopped during the take.", "mic.noAudio": "no sound came from the microphone.",
      "mic.empty": "the take holds no sound (is another app using the microphone?).",
      "mic.renderFailed": "the take could not be processed.", "mic.diskFull": "not enough disk space to save the take.",
      "mic.saveFailed": "the take could not be saved.", "mic.gone": "this take is no longer available; record a new one.",
      "mic.startFailed": "recording could not start.", "mic.noEngine": "the audio engine is not running."
    },
    zh: {
      "confirm.sure": "确定删除？",
      "app.title": "VESK Studio",
      "win.minimize": "最小化", "win.maximize": "最大化", "win.close": "关闭",
      "conn.connecting": "正在连接 VESK Studio…", "conn.offline": "连接已断开，正在重连…",
      "conn.unauthorized": "界面连接被拒绝（链接已过期）。请从 VESK Studio 菜单重新打开。",
      "conn.noEndpoint": "请从 VESK Studio 打开此页面：地址缺少连接信息。",
      "conn.replaced": "VESK Studio 已在另一个窗口中打开。", "conn.reconnect": "在此处使用",
      "conn.stopped": "VESK Studio 已停止运行。重新运行后，请从 VESK Studio 再次打开此页面。",
      "shell.devices": "麦克风", "shell.noDevice": "正在寻找麦克风… 请连接 VESK Tarsel K4。",
      "shell.open": "打开", "shell.modes": "配置", "shell.modesHelp": "配置会记住每个麦克风使用的场景。",
      "shell.addMode": "添加配置", "shell.rename": "重命名", "shell.delete": "删除", "shell.select": "使用",
      "shell.active": "使用中", "shell.renamePrompt": "新名称", "shell.save": "保存", "shell.cancel": "取消",
      "settings.title": "设置", "settings.language": "语言", "settings.logLevel": "日志级别",
      "settings.launchOnStart": "登录时启动 VESK Studio", "settings.diagnostics": "导出诊断信息",
      "settings.update": "检查更新", "settings.version": "版本",
      "log.0": "错误", "log.1": "警告", "log.2": "信息", "log.3": "调试",
      "diag.ok": "诊断信息已保存：", "diag.fail": "无法生成诊断包。",
      "update.checking": "正在检查更新…", "update.none": "当前已是最新版本", "update.found": "有新版本可用：",
      "update.upgraded": "已从以下版本升级：", "update.failed": "无法检查更新：",
      "status.starting": "引擎启动中", "status.online": "引擎运行中", "status.offline": "引擎已停止",
      "status.waitingPermission": "等待麦克风权限", "status.permissionDenied": "麦克风权限被拒绝",
      "status.waitingDevice": "等待麦克风", "status.connecting": "正在连接引擎",
      "status.unknown": "引擎状态：",
      "dev.back": "全部设备", "dev.profiles": "场景", "dev.addProfile": "新建", "dev.copyProfile": "复制",
      "dev.deleteProfile": "删除", "dev.newName": "新场景或副本的名称（可选）", "dev.preset": "预设",
      "dev.meter": "输出电平", "dev.delay": "延迟", "dev.dsp": "处理耗时", "dev.stages": "处理", "dev.on": "开启",
      "eq.title": "均衡器", "eq.profile": "EQ 配置", "eq.add": "新建 EQ 配置", "eq.delete": "删除",
      "eq.reset": "重置频段", "eq.band": "频段", "eq.type": "类型", "eq.freq": "频率", "eq.gain": "增益",
      "eq.q": "Q 值", "eq.s": "斜率", "eq.none": "内置频段（调整任一频段即新建 EQ 配置）",
      "eq.peaking": "峰值", "eq.low_shelf": "低架", "eq.high_shelf": "高架", "eq.hpf": "高通", "eq.lpf": "低通",
      "mic.title": "麦克风测试", "mic.help": "最多录制 15 秒，然后对比原始录音与处理后的声音。",
      "mic.record": "录制", "mic.stop": "停止", "mic.rerender": "用当前设置重新处理",
      "mic.before": "处理前（原始）", "mic.after": "处理后", "mic.recording": "录制中… ",
      "mic.finishing": "正在处理录音…", "mic.ready": "完成：", "mic.error": "测试失败：", "mic.seconds": "秒数",
      "stage.de_popper": "去爆破音", "stage.Rnnoise": "降噪", "stage.EqChain": "均衡器",
      "stage.de_esser": "去齿音", "stage.noise_gate": "噪声门", "stage.auto_gain": "自动增益",
      "stage.compressor": "压缩器", "stage.reverb_compressor": "去混响", "stage.ir_reverb": "混响",
      "stage.limiter": "限幅器",
      "dev.off": "关闭", "dev.copySuffix": " 副本",
      "why.blank": "名称不能只有空格。", "why.empty": "请输入名称。",
      "why.tooLong": "名称最多 {max} 个字符，当前为 {n} 个。", "why.tooLongMax": "名称最多 {max} 个字符。",
      "why.slash": "名称不能包含“/”。", "why.tilde": "名称不能包含“~”。",
      "why.number": "名称不能只是数字。", "why.reserved": "“{name}”是保留名称，请换一个。",
      "why.duplicate": "该名称已被使用。", "why.badName": "不能使用此名称。",
      "why.notFound": "该项已不存在。", "why.notReady": "VESK Studio 尚未就绪，请稍后再试。",
      "why.disconnected": "与 VESK Studio 的连接已断开。", "why.timeout": "VESK Studio 未及时响应。",
      "why.engine": "音频引擎未能应用此更改。", "why.generic": "VESK Studio 拒绝了此操作。",
      "mic.clamped": "录音时长为 {min} 到 {max} 秒：已设为 {n} 秒。",
      "mic.engineStopped": "录制期间音频引擎停止了。", "mic.noAudio": "麦克风没有传来声音。",
      "mic.empty": "录音中没有声音（是否有其他应用正在使用麦克风？）。",
      "mic.renderFailed": "无法处理这段录音。", "mic.diskFull": "磁盘空间不足，无法保存录音。",
      "mic.saveFailed": "无法保存录音。", "mic.gone": "这段录音已不可用，请重新录制。",
      "mic.startFailed": "无法开始录制。", "mic.noEngine": "音频引擎未运行。"
    },
    tw: {
      "confirm.sure": "確定刪除？",
      "app.title": "VESK Studio",
      "win.minimize": "最小化", "win.maximize": "最大化", "win.close": "關閉",
      "conn.connecting": "正在連線 VESK Studio…", "conn.offline": "連線已中斷，正在重新連線…",
      "conn.unauthorized": "介面連線遭拒（連結已過期）。請從 VESK Studio 選單重新開啟。",
      "conn.noEndpoint": "請從 VESK Studio 開啟此頁面：網址缺少連線資訊。",
      "conn.replaced": "VESK Studio 已在另一個視窗中開啟。", "conn.reconnect": "在此處使用",
      "conn.stopped": "VESK Studio 已停止執行。重新執行後，請從 VESK Studio 再次開啟此頁面。",
      "shell.devices": "麥克風", "shell.noDevice": "正在尋找麥克風… 請連接 VESK Tarsel K4。",
      "shell.open": "開啟", "shell.modes": "設定檔", "shell.modesHelp": "設定檔會記住每支麥克風使用的場景。",
      "shell.addMode": "新增設定檔", "shell.rename": "重新命名", "shell.delete": "刪除", "shell.select": "使用",
      "shell.active": "使用中", "shell.renamePrompt": "新名稱", "shell.save": "儲存", "shell.cancel": "取消",
      "settings.title": "設定", "settings.language": "語言", "settings.logLevel": "記錄層級",
      "settings.launchOnStart": "登入時啟動 VESK Studio", "settings.diagnostics": "匯出診斷資訊",
      "settings.update": "檢查更新", "settings.version": "版本",
      "log.0": "錯誤", "log.1": "警告", "log.2": "資訊", "log.3": "除錯",
      "diag.ok": "診斷資訊已儲存：", "diag.fail": "無法產生診斷包。",
      "update.checking": "正在檢查更新…", "update.none": "目前已是最新版本", "update.found": "有新版本可用：",
      "update.upgraded": "已從以下版本升級：", "update.failed": "無法檢查更新：",
      "status.starting": "引擎啟動中", "status.online": "引擎執行中", "status.offline": "引擎已停止",
      "status.waitingPermission": "等待麥克風權限", "status.permissionDenied": "麥克風權限遭拒",
      "status.waitingDevice": "等待麥克風", "status.connecting": "正在連線引擎",
      "status.unknown": "引擎狀態：",
      "dev.back": "所有裝置", "dev.profiles": "場景", "dev.addProfile": "新增", "dev.copyProfile": "複製",
      "dev.deleteProfile": "刪除", "dev.newName": "新場景或副本的名稱（選填）", "dev.preset": "預設",
      "dev.meter": "輸出音量", "dev.delay": "延遲", "dev.dsp": "處理耗時", "dev.stages": "處理", "dev.on": "開啟",
      "eq.title": "等化器", "eq.profile": "EQ 設定檔", "eq.add": "新增 EQ 設定檔", "eq.delete": "刪除",
      "eq.reset": "重設頻段", "eq.band": "頻段", "eq.type": "類型", "eq.freq": "頻率", "eq.gain": "增益",
      "eq.q": "Q 值", "eq.s": "斜率", "eq.none": "內建頻段（調整任一頻段即新增 EQ 設定檔）",
      "eq.peaking": "峰值", "eq.low_shelf": "低架", "eq.high_shelf": "高架", "eq.hpf": "高通", "eq.lpf": "低通",
      "mic.title": "麥克風測試", "mic.help": "最多錄製 15 秒，然後比較原始錄音與處理後的聲音。",
      "mic.record": "錄製", "mic.stop": "停止", "mic.rerender": "以目前設定重新處理",
      "mic.before": "處理前（原始）", "mic.after": "處理後", "mic.recording": "錄製中… ",
      "mic.finishing": "正在處理錄音…", "mic.ready": "完成：", "mic.error": "測試失敗：", "mic.seconds": "秒數",
      "stage.de_popper": "去爆破音", "stage.Rnnoise": "降噪", "stage.EqChain": "等化器",
      "stage.de_esser": "去齒音", "stage.noise_gate": "噪音閘", "stage.auto_gain": "自動增益",
      "stage.compressor": "壓縮器", "stage.reverb_compressor": "去殘響", "stage.ir_reverb": "殘響",
      "stage.limiter": "限幅器",
      "dev.off": "關閉", "dev.copySuffix": " 副本",
      "why.blank": "名稱不能只有空格。", "why.empty": "請輸入名稱。",
      "why.tooLong": "名稱最多 {max} 個字元，目前為 {n} 個。", "why.tooLongMax": "名稱最多 {max} 個字元。",
      "why.slash": "名稱不能包含「/」。", "why.tilde": "名稱不能包含「~」。",
      "why.number": "名稱不能只是數字。", "why.reserved": "「{name}」是保留名稱，請換一個。",
      "why.duplicate": "此名稱已被使用。", "why.badName": "無法使用此名稱。",
      "why.notFound": "此項目已不存在。", "why.notReady": "VESK Studio 尚未就緒，請稍後再試。",
      "why.disconnected": "與 VESK Studio 的連線已中斷。", "why.timeout": "VESK Studio 未及時回應。",
      "why.engine": "音訊引擎未能套用此變更。", "why.generic": "VESK Studio 拒絕了此操作。",
      "mic.clamped": "錄音長度為 {min} 到 {max} 秒：已設為 {n} 秒。",
      "mic.engineStopped": "錄製期間音訊引擎停止了。", "mic.noAudio": "麥克風沒有傳來聲音。",
      "mic.empty": "錄音中沒有聲音（是否有其他應用程式正在使用麥克風？）。",
      "mic.renderFailed": "無法處理這段錄音。", "mic.diskFull": "磁碟空間不足，無法儲存錄音。",
      "mic.saveFailed": "無法儲存錄音。", "mic.gone": "這段錄音已無法使用，請重新錄製。",
      "mic.startFailed": "無法開始錄製。", "mic.noEngine": "音訊引擎未執行。"
    },
    es: {
      "confirm.sure": "¿Eliminar seguro?",
      "app.title": "VESK Studio",
      "win.minimize": "Minimizar", "win.maximize": "Maximizar", "win.close": "Cerrar",
      "conn.connecting": "Conectando con VESK Studio…", "conn.offline": "Conexión perdida; reconectando…",
      "conn.unauthorized": "La interfaz fue rechazada (enlace antiguo). Ábrela de nuevo desde el menú de VESK Studio.",
      "conn.noEndpoint": "Abre esta página desde VESK Studio: a su dirección le faltan los datos de conexión.",
      "conn.replaced": "VESK Studio está abierto en otra ventana.", "conn.reconnect": "Usarlo aquí",
      "conn.stopped": "VESK Studio se ha detenido. Cuando vuelva a funcionar, abre esta página de nuevo desde VESK Studio.",
      "shell.devices": "Micrófonos", "shell.noDevice": "Buscando tu micrófono… Conecta un VESK Tarsel K4.",
      "shell.open": "Abrir", "shell.modes": "Perfiles", "shell.modesHelp": "Un perfil recuerda qué escena usa cada micrófono.",
      "shell.addMode": "Añadir perfil", "shell.rename": "Renombrar", "shell.delete": "Eliminar", "shell.select": "Usar",
      "shell.active": "en uso", "shell.renamePrompt": "Nuevo nombre", "shell.save": "Guardar", "shell.cancel": "Cancelar",
      "settings.title": "Ajustes", "settings.language": "Idioma", "settings.logLevel": "Nivel de registro",
      "settings.launchOnStart": "Abrir VESK Studio al iniciar sesión", "settings.diagnostics": "Exportar diagnóstico",
      "settings.update": "Buscar actualizaciones", "settings.version": "Versión",
      "log.0": "Errores", "log.1": "Avisos", "log.2": "Información", "log.3": "Depuración",
      "diag.ok": "Diagnóstico guardado: ", "diag.fail": "No se pudo crear el paquete de diagnóstico.",
      "update.checking": "Buscando actualizaciones…", "update.none": "Ya tienes la última versión",
      "update.found": "Hay una versión nueva: ", "update.upgraded": "Actualizado desde ",
      "update.failed": "No se pudo buscar actualizaciones: ",
      "status.starting": "Motor iniciándose", "status.online": "Motor en marcha", "status.offline": "Motor detenido",
      "status.waitingPermission": "Esperando acceso al micrófono", "status.permissionDenied": "Acceso al micrófono denegado",
      "status.waitingDevice": "Esperando el micrófono", "status.connecting": "Conectando con el motor",
      "status.unknown": "Estado del motor: ",
      "dev.back": "Todos los dispositivos", "dev.profiles": "Escenas", "dev.addProfile": "Nueva", "dev.copyProfile": "Copiar",
      "dev.deleteProfile": "Eliminar", "dev.newName": "Nombre de la nueva escena o copia (opcional)",
      "dev.preset": "predefinida", "dev.meter": "Nivel de salida", "dev.delay": "Retardo", "dev.dsp": "Tiempo de proceso",
      "dev.stages": "Procesado", "dev.on": "Activo",
      "eq.title": "Ecualizador", "eq.profile": "Perfil de EQ", "eq.add": "Nuevo perfil de EQ", "eq.delete": "Eliminar",
      "eq.reset": "Restablecer bandas", "eq.band": "Banda", "eq.type": "Tipo", "eq.freq": "Frecuencia", "eq.gain": "Ganancia",
      "eq.q": "Q", "eq.s": "Pendiente", "eq.none": "Bandas integradas (ajusta una banda para crear un perfil de EQ)",
      "eq.peaking": "Pico", "eq.low_shelf": "Estante grave", "eq.high_shelf": "Estante agudo", "eq.hpf": "Paso alto", "eq.lpf": "Paso bajo",
      "mic.title": "Prueba de micrófono", "mic.help": "Graba hasta 15 segundos y compara la toma original con la procesada.",
      "mic.record": "Grabar", "mic.stop": "Detener", "mic.rerender": "Procesar de nuevo con los ajustes actuales",
      "mic.before": "Antes (original)", "mic.after": "Después (procesado)", "mic.recording": "Grabando… ",
      "mic.finishing": "Procesando la toma…", "mic.ready": "Lista: ", "mic.error": "La prueba falló: ", "mic.seconds": "Segundos",
      "stage.de_popper": "Antipop", "stage.Rnnoise": "Supresión de ruido", "stage.EqChain": "Ecualizador",
      "stage.de_esser": "Reductor de sibilantes", "stage.noise_gate": "Puerta de ruido", "stage.auto_gain": "Ganancia automática",
      "stage.compressor": "Compresor", "stage.reverb_compressor": "Antirreverberación", "stage.ir_reverb": "Reverberación",
      "stage.limiter": "Limitador",
      "dev.off": "Inactivo", "dev.copySuffix": " copia",
      "why.blank": "El nombre no puede ser solo espacios.", "why.empty": "Escribe un nombre.",
      "why.tooLong": "Un nombre puede tener como máximo {max} caracteres; este tiene {n}.", "why.tooLongMax": "Un nombre puede tener como máximo {max} caracteres.",
      "why.slash": "El nombre no puede contener «/».", "why.tilde": "El nombre no puede contener «~».",
      "why.number": "El nombre no puede ser solo un número.", "why.reserved": "«{name}» está reservado; elige otro nombre.",
      "why.duplicate": "Ese nombre ya está en uso.", "why.badName": "No se puede usar ese nombre.",
      "why.notFound": "Ya no existe.", "why.notReady": "VESK Studio aún no está listo; inténtalo de nuevo en un momento.",
      "why.disconnected": "Se perdió la conexión con VESK Studio.", "why.timeout": "VESK Studio no respondió a tiempo.",
      "why.engine": "El motor de audio no aplicó el cambio.", "why.generic": "VESK Studio lo ha rechazado.",
      "mic.clamped": "Una toma dura de {min} a {max} segundos: se ha puesto {n}.",
      "mic.engineStopped": "el motor de audio se detuvo durante la toma.", "mic.noAudio": "no llegó sonido del micrófono.",
      "mic.empty": "la toma no tiene sonido (¿otra aplicación usa el micrófono?).",
      "mic.renderFailed": "no se pudo procesar la toma.", "mic.diskFull": "no hay espacio en disco para guardar la toma.",
      "mic.saveFailed": "no se pudo guardar la toma.", "mic.gone": "esta toma ya no está disponible; graba otra.",
      "mic.startFailed": "no se pudo empezar a grabar.", "mic.noEngine": "el motor de audio no está en marcha."
    }
  };
  // A text missing from a dictionary is shown in English.

  var language = "en";

  function t(key) {
    var dict = TEXTS[language] || TEXTS.en;
    if (Object.prototype.hasOwnProperty.call(dict, key)) return dict[key];
    return Object.prototype.hasOwnProperty.call(TEXTS.en, key) ? TEXTS.en[key] : key;
  }

  // A text with its "{name}" places filled in.
  function tf(key, values) {
    return t(key).replace(/\{([a-z]+)\}/g, function (whole, name) {
      return values && Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole;
    });
  }

  // The longest name of a scene or a profile, in characters as the user sees them (code points:
  // a Chinese character or an emoji is one). The agent states its limit with every "state"; this
  // is the same limit until the first one arrives.
  var nameMaxChars = 80;
  function nameLength(text) { return Array.from(text).length; }
  function setNameMaxChars(limit) {
    if (typeof limit === "number" && limit >= 1 && Math.floor(limit) === limit) nameMaxChars = limit;
  }

  // Why the page will not send a name, as a translated text; null when it may go. `text` is what
  // the field holds; `taken` the names the user already sees beside it; `plain` asks for the rules
  // of a scene's name, which is also its key in the agent's store and the engine's paths.
  function nameProblem(text, taken, plain) {
    var name = text.trim();
    if (!name) return text ? t("why.blank") : t("why.empty");
    var length = nameLength(name);
    if (length > nameMaxChars) return tf("why.tooLong", { max: nameMaxChars, n: length });
    if (plain) {
      if (name.indexOf("/") >= 0) return t("why.slash");
      if (name.indexOf("~") >= 0) return t("why.tilde");
      if (/^[+-]?[0-9]+$/.test(name)) return t("why.number");
      if (name === "." || name === ".." || name === "-") return tf("why.reserved", { name: name });
    }
    if (taken && taken.indexOf(name) >= 0) return t("why.duplicate");
    return null;
  }

  // The reason of a refused request, from the agent's code; a code the page does not know gets
  // the generic reason. The connection's own failures come without a code.
  var REFUSALS = {
    ERR_DUPLICATE_NAME: "why.duplicate", ERR_BAD_NAME: "why.badName", ERR_NAME_TOO_LONG: "why.tooLongMax",
    ERR_EMPTY_NAME: "why.empty",
    ERR_PROFILE_NOT_FOUND: "why.notFound", ERR_NOT_READY: "why.notReady", ERR_DISCONNECTED: "why.disconnected",
    ERR_TIMEOUT: "why.timeout", ERR_ENGINE_UNRESPONSIVE: "why.engine", ERR_APPLY_FAILED: "why.engine"
  };
  var LOCAL_FAILURES = { offline: "why.disconnected", disconnected: "why.disconnected", timeout: "why.timeout" };
  function refusalText(ack) {
    var code = ack && typeof ack.code === "string" ? ack.code : "";
    if (Object.prototype.hasOwnProperty.call(REFUSALS, code)) {
      return tf(REFUSALS[code], { max: nameMaxChars });
    }
    var local = !code && ack && typeof ack.error === "string" ? ack.error : "";
    if (Object.prototype.hasOwnProperty.call(LOCAL_FAILURES, local)) return t(LOCAL_FAILURES[local]);
    return t("why.generic");
  }

  function setLanguage(code) {
    language = typeof code === "string" && LANGUAGES.some(function (l) { return l.code === code; }) ? code : "en";
    document.documentElement.lang = language === "zh" ? "zh-Hans" : language === "tw" ? "zh-Hant" : language;
    var nodes = document.querySelectorAll("[data-t]");
    for (var i = 0; i < nodes.length; i++) nodes[i].textContent = t(nodes[i].getAttribute("data-t"));
    var labelled = document.querySelectorAll("[data-t-label]");
    for (var j = 0; j < labelled.length; j++) labelled[j].setAttribute("aria-label", t(labelled[j].getAttribute("data-t-label")));
    var placeholders = document.querySelectorAll("[data-t-placeholder]");
    for (var m = 0; m < placeholders.length; m++) placeholders[m].placeholder = t(placeholders[m].getAttribute("data-t-placeholder"));
    var titled = document.querySelectorAll("[data-t-title]");
    for (var k = 0; k < titled.length; k++) titled[k].title = t(titled[k].getAttribute("data-t-title"));
  }

  // el("button", {class: "x", onclick: fn, "aria-label": "..."}, "text" | node | [..]). Text is
  // always set as text.
  function el(tag, attrs, children) {
    var node = document.createElement(tag);
    if (attrs) {
      Object.keys(attrs).forEach(function (name) {
        var value = attrs[name];
        if (value === undefined || value === null || value === false) return;
        if (name.slice(0, 2) === "on" && typeof value === "function") node.addEventListener(name.slice(2), value);
        else if (name === "text") node.textContent = String(value);
        else if (name === "class") node.className = value;
        else if (name in node && typeof value !== "string") node[name] = value;
        else node.setAttribute(name, value === true ? "" : String(value));
      });
    }
    append(node, children);
    return node;
  }

  function append(node, children) {
    if (children === undefined || children === null) return;
    if (!Array.isArray(children)) children = [children];
    children.forEach(function (child) {
      if (child === undefined || child === null || child === false) return;
      node.appendChild(typeof child === "string" || typeof child === "number" ? document.createTextNode(String(child)) : child);
    });
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
  }

  // A button whose action cannot be undone asks once more: the first press turns it into
  // "Delete — sure?", a second press within four seconds acts.
  function confirmAction(button, action) {
    button.addEventListener("click", function () {
      if (button.getAttribute("data-confirming") === "1") {
        button.removeAttribute("data-confirming");
        button.textContent = button.getAttribute("data-label");
        clearTimeout(button.confirmTimer);
        action();
        return;
      }
      button.setAttribute("data-label", button.textContent);
      button.setAttribute("data-confirming", "1");
      button.textContent = t("confirm.sure");
      button.confirmTimer = setTimeout(function () {
        button.removeAttribute("data-confirming");
        button.textContent = button.getAttribute("data-label");
      }, 4000);
    });
  }

  // The window buttons exist only inside the application's window.
  function setupWindowButtons(container) {
    var bridge = window.veskBridge;
    if (!bridge || !container) return;
    [["minimize", "win.minimize", "–"], ["maximize", "win.maximize", "□"], ["close", "win.close", "×"]].forEach(function (b) {
      container.appendChild(el("button", {
        type: "button", class: "win-button win-" + b[0], "data-t-label": b[1], "data-t-title": b[1],
        "aria-label": t(b[1]), title: t(b[1]), onclick: function () { bridge[b[0]](); }
      }, b[2]));
    });
    container.hidden = false;
    document.documentElement.classList.add("in-window");
  }

  // The banner above the page while the page is not logged in; after "replaced" it offers to
  // take the interface back.
  function showConnection(banner, status) {
    if (!banner) return;
    banner.setAttribute("data-status", status);
    setControlsEnabled(status === "online");
    if (status === "online") {
      banner.hidden = true;
      return;
    }
    clear(banner);
    banner.appendChild(el("span", { "data-t": "conn." + status, text: t("conn." + status) }));
    if (status === "replaced") {
      banner.appendChild(document.createTextNode(" "));
      banner.appendChild(el("button", { type: "button", id: "reconnect", "data-t": "conn.reconnect", onclick: function () {
        var agent = window.VeskAgent.current();
        if (agent) agent.reconnect();
      } }, t("conn.reconnect")));
    }
    banner.hidden = false;
  }

  // Without the connection a click would do nothing: the page's controls are disabled meanwhile
  // (the window's own buttons and the banner's stay), and those it disabled come back with it.
  function setControlsEnabled(enabled) {
    var nodes = document.querySelectorAll("main button, main input, main select, main textarea, header button:not(.win-button)");
    for (var i = 0; i < nodes.length; i++) {
      var node = nodes[i];
      if (!enabled && !node.disabled) {
        node.disabled = true;
        node.setAttribute("data-offline", "");
      } else if (enabled && node.hasAttribute("data-offline")) {
        node.disabled = false;
        node.removeAttribute("data-offline");
      }
    }
  }

  function engineStatusText(status) {
    var key = "status." + status;
    return Object.prototype.hasOwnProperty.call(TEXTS.en, key) ? t(key) : t("status.unknown") + String(status);
  }

  // The address of another page of the interface with this page's connection details.
  function pageURL(path, query) {
    return path + (query ? "?" + new URLSearchParams(query).toString() : "") + window.location.hash;
  }

  window.VeskUI = Object.freeze({
    LANGUAGES: LANGUAGES, t: t, tf: tf, nameMaxChars: function () { return nameMaxChars; }, setNameMaxChars: setNameMaxChars, nameLength: nameLength, nameProblem: nameProblem,
    refusalText: refusalText, setLanguage: setLanguage, language: function () { return language; },
    el: el, append: append, clear: clear, setupWindowButtons: setupWindowButtons, confirmAction: confirmAction,
    showConnection: showConnection, engineStatusText: engineStatusText, pageURL: pageURL
  });
})();

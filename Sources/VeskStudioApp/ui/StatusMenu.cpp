/*
 * Builds the status item's menu as plain data and hands it to the toolkit's item. setup() creates
 * the item, gives it a picture or a text, then calls rebuild(), which is called again for later
 * language changes. rebuild() fills a new Menu from the texts, the version and the stored
 * callbacks, and replaces the former menu whole.
 */
#include "StatusMenu.h"

#include "DeviceStateStore.h"

#include <filesystem>

namespace vesk::app::ui {

MenuStrings menuStrings(const std::string& language) {
    if (language == "zh") return {"打开 VESK Studio", "检查更新", "退出", "当前已是最新版本"};
    if (language == "tw") return {"開啟 VESK Studio", "檢查更新", "結束", "目前已是最新版本"};
    if (language == "es") return {"Abrir VESK Studio", "Buscar actualizaciones", "Salir", "Ya tienes la última versión"};
    return {"Open VESK Studio", "Check for updates", "Quit", "You're on the latest version"};
}

std::string menuLanguageOf(const agent::DeviceStateStore* store) {
    // No store, no value and a value that is not a string all end in "en", so callers need no
    // check of their own.
    if (store == nullptr) return "en";
    const auto value = store->get("/global/language");
    if (!value) return "en";
    return value->asString().value_or("en");
}

Menu buildStatusMenu(const std::string& language, const std::string& appVersion, const StatusMenuActions& actions) {
    const auto texts = menuStrings(language);
    Menu menu;
    // Disabled and without an action: this row only shows text, such as "VESK Studio V2.0.1".
    menu.items.push_back(MenuItem{"VESK Studio V" + appVersion, false, false, {}});
    menu.items.push_back(MenuItem::makeSeparator());
    menu.items.push_back(MenuItem{texts.open, true, false, actions.showFromMenu});
    menu.items.push_back(MenuItem{texts.check, true, false, actions.checkUpdatesFromMenu});
    menu.items.push_back(MenuItem::makeSeparator());
    menu.items.push_back(MenuItem{texts.quit, true, false, actions.quitFromMenu});
    return menu;
}

void setStatusItemImage(StatusItem& item, const std::string& resourceDir) {
    if (!resourceDir.empty()) {
        const auto path = std::filesystem::path(resourceDir) / "vesk-menubar.png";
        // The text is set only when no picture was, so the item is never left blank.
        if (item.setImage(path.string(), 18)) return;
    }
    item.setTitle("VESK");
}

}  // namespace vesk::app::ui

namespace vesk::app::ui {

void StatusMenuController::setup(UiToolkit& toolkit, const std::string& resourceDir, const agent::DeviceStateStore* store) {
    statusItem_ = toolkit.makeStatusItem("vesk-studio");
    setStatusItemImage(*statusItem_, resourceDir);
    rebuild(menuLanguageOf(store));
}

void StatusMenuController::rebuild(const std::string& language) {
    menuLanguage_ = language;
    auto menu = buildStatusMenu(language, appVersion_, actions_);
    // Before setup() there is no item: the language is remembered, but the built menu is dropped.
    if (statusItem_) statusItem_->setMenu(std::move(menu));
}

}  // namespace vesk::app::ui

#pragma once
#include "UiToolkit.h"

#include <functional>
#include <string>

namespace vesk::agent {
class DeviceStateStore;
}

namespace vesk::app::ui {

struct MenuStrings {
    std::string open;
    std::string check;
    std::string quit;
    std::string upToDate;
};

// The status menu's texts for an exact language code ("zh", "tw", "es"); English otherwise.
MenuStrings menuStrings(const std::string& language);

// The language at "/global/language" of a device store when it is a string, else "en".
std::string menuLanguageOf(const agent::DeviceStateStore* store);

struct StatusMenuActions {
    std::function<void()> showFromMenu;
    std::function<void()> checkUpdatesFromMenu;
    std::function<void()> quitFromMenu;
};

// The version line, a separator, open, check, a separator and quit.
Menu buildStatusMenu(const std::string& language, const std::string& appVersion, const StatusMenuActions& actions);

// The status item's picture from the resource folder, or the text "VESK" when there is none.
void setStatusItemImage(StatusItem& item, const std::string& resourceDir);

}  // namespace vesk::app::ui

namespace vesk::app::ui {

// The status item and its menu over the run: made once, its menu replaced on every language
// change. The application's language callback arrives off the main thread and must hop to the
// main queue before calling rebuild().
class StatusMenuController {
public:
    StatusMenuController(std::string appVersion, StatusMenuActions actions)
        : appVersion_(std::move(appVersion)), actions_(std::move(actions)) {}

    // The item with its picture (or "VESK"), then the menu in the store's language.
    void setup(UiToolkit& toolkit, const std::string& resourceDir, const agent::DeviceStateStore* store);
    void rebuild(const std::string& language);

    const std::string& menuLanguage() const { return menuLanguage_; }
    const std::shared_ptr<StatusItem>& statusItem() const { return statusItem_; }

private:
    std::string appVersion_;
    StatusMenuActions actions_;
    std::shared_ptr<StatusItem> statusItem_;
    std::string menuLanguage_ = "en";
};

}  // namespace vesk::app::ui

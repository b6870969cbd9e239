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

#pragma once
// The settings screen: the "Settings" property list with a header showing the application's
// icon and name, the sizes of the icon and screenshot caches and their clearing, the account
// name and its sharing, the language picker that rebuilds the interface, and the operations the
// list names (refresh and import of sources, the application icon, the palette).

#include "kit/containers/RootViewController.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessaline {

class SettingsPlistViewController : public RootViewController {
public:
    // What the settings lend from the rest of the application. Unset entries fall back to
    // what the platform has: the application delegate's rebuild, the import screen, and desktop
    // notifications that need no permission.
    struct Services {
        // Rebuilds every screen of the window (the language changed).
        std::function<void()> reinitializeApplication;
        // The screen that imports sources from other package managers, opened from settings.
        std::function<std::shared_ptr<ui::ViewController>()> makeRepoTransferViewController;
        // Asks to show alerts, sounds and badges; answers whether it was granted and whether
        // the request failed.
        std::function<void(std::function<void(bool granted, bool failed)>)> requestNotificationAuthorization;
    };
    static void setServices(Services services);
    static Services services();

    static constexpr double kHeaderHeight = 178;

    SettingsPlistViewController();

    std::optional<std::uint64_t> iconCacheBytes;
    std::optional<std::uint64_t> screenshotCacheBytes;
    std::shared_ptr<ui::ImageView> settingsIcon() const { return m_settingsIcon; }
    std::shared_ptr<ui::Label> iconLabel() const { return m_iconLabel; }

    // Display values.
    std::string iconCacheSize() const;
    std::string screenshotCacheSize() const;
    std::optional<std::string> accountName() const;
    static std::string initialLocaleValue();

    // Operations the list names.
    void clearIconCache();
    void screenshotIconCache();
    void shareAccountName();
    void resetLocale();
    void refreshAllSources();
    void importSources();
    void iconChanged();
    void paletteUpdated();
    void observePaletteChangesUpdated();

    void pickerCellDidFinalizeSelection(ZPUIPickerCell& cell, long row, const std::string& value) override;

    void loadCacheSizes();
    // The bytes of the regular files below the folder, at any depth; nothing when the folder
    // is missing or empty.
    static std::optional<std::uint64_t> sizeOfDirectoryAtPath(const std::string& path);
    // The byte count as the platform's file-size formatter writes it ("Zero KB", "12 bytes",
    // "4 KB", "1.5 MB").
    static std::string stringFromByteCount(std::uint64_t bytes);
    std::shared_ptr<ui::View> headerView();

    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    void viewDidLoad() override;
    void paletteWillChangeToStyle(std::uint64_t style) override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

    // Sets the language (nothing: the system's), cancels every task silently, reloads, and
    // rebuilds the interface a second later.
    void applyLanguage(const std::optional<std::string>& language);

private:
    void confirmClearing(const std::string& title, const std::string& message, const std::string& folder);

    std::shared_ptr<ui::ImageView> m_settingsIcon;
    std::shared_ptr<ui::Label> m_iconLabel;
};

// The cache folders of the settings screen, as host paths.
std::string settingsIconCachePath();
std::string settingsScreenshotCachePath();

} // namespace tessaline

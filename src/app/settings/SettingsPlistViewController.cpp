/*
 * Drives the settings screen from the "Settings" property list, which is filtered and retitled
 * before the base class receives it. Rows refer to values and operations by name, and the
 * constructor binds those names to methods here. Cache sizes are measured into two fields that the
 * display values read, so whatever changes a cache has to call loadCacheSizes to show it. A
 * language change goes through applyLanguage, which cancels the tasks at once and rebuilds the
 * interface after a delay. The functions lent by the rest of the application sit in one
 * mutex-guarded store, with fallbacks where they are unset.
 */
#include "app/settings/SettingsPlistViewController.h"
#include "kit/ZPNavigator.h"
#include "kit/ZPSharedParts.h"


#include "app/settings/SettingsCell.h"
#include "kit/theme/ZPAlternateIcon.h"
#include "kit/extensions/ZPRoundedImage.h"
#include "kit/theme/StyleNames.h"
#include "kit/theme/ZPPaletteManager.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "engine/pipeline/ZPPipelineManager.h"
#include "engine/sources/ZPRSources.h"
#include "platform/DeviceRoot.h"
#include "platform/Dispatch.h"
#include "platform/FileSystem.h"
#include "platform/LocalizedBundle.h"
#include "platform/Log.h"
#include "platform/Strings.h"
#include "platform/UserDefaults.h"
#include "platform/ui/Alert.h"
#include "webservices/maker/ZPAccount.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>

namespace fs = std::filesystem;

namespace tessaline {

namespace {

// Calls `visit` with every row of every section of a settings list.
void forEachRow(Dictionary& data, const std::function<void(Dictionary&)>& visit)
{
    // Sections or rows that are missing or of another type are skipped rather than reported. The
    // visitor gets a reference into the data, so its changes stay in the list.
    auto sections = data.find("sections");
    if (sections == data.end() || !sections->second.array())
        return;
    for (Value& section : *sections->second.array()) {
        Dictionary* sectionFields = section.dictionary();
        // The default iterator only fills in when the section is no dictionary; the test below
        // checks sectionFields first, so it is never compared or dereferenced.
        auto rows = sectionFields ? sectionFields->find("rows") : Dictionary::iterator();
        if (!sectionFields || rows == sectionFields->end() || !rows->second.array())
            continue;
        for (Value& row : *rows->second.array()) {
            if (Dictionary* fields = row.dictionary())
                visit(*fields);
        }
    }
}
constexpr double kLanguageRebuildDelay = 1.0;

// Held in a function so that it is created on first use, whatever the order in which static
// objects elsewhere are initialised.
std::mutex& servicesMutex()
{
    static std::mutex mutex;
    return mutex;
}

SettingsPlistViewController::Services& servicesStorage()
{
    static SettingsPlistViewController::Services services;
    return services;
}

} // namespace

std::string settingsIconCachePath()
{
    return DeviceRoot::supportPath("IconCache");
}

std::string settingsScreenshotCachePath()
{
    return DeviceRoot::supportPath("ScreenshotsCache");
}

void SettingsPlistViewController::setServices(Services services)
{
    std::lock_guard lock(servicesMutex());
    servicesStorage() = std::move(services);
}

SettingsPlistViewController::Services SettingsPlistViewController::services()
{
    // Returns a copy made under the lock. Callers run the functions after the lock is released, so
    // a service may itself call services() or setServices() without a deadlock.
    std::lock_guard lock(servicesMutex());
    return servicesStorage();
}

namespace {

// The list names every language the application has been translated to; a picker row offers
// only those whose translation ships, since choosing another would change nothing.
Dictionary withShippedLanguagesOnly(Dictionary data)
{
    const auto shipped = LocalizedBundle::availableLanguages();
    auto ships = [&](const std::string& language) {
        // English is kept even if no translation is listed for it, matching initialLocaleValue,
        // which falls back to "en".
        return language == "en" || std::find(shipped.begin(), shipped.end(), language) != shipped.end();
    };
    forEachRow(data, [&](Dictionary& row) {
        const Value fields(row);
        if (fields["cellType"].stringValue() != "picker" || fields["initialValue"].stringValue() != "initialLocaleValue")
            return;
        const Value::Array* titles = fields["titles"].array();
        const Value::Array* values = fields["values"].array();
        if (!titles || !values)
            return;
        Value::Array keptTitles, keptValues;
        // Titles and values belong together by index, so both are kept or dropped as a pair, and
        // surplus entries of the longer list are ignored. With values "en", "fr", "xx" and only
        // "fr" shipped, the first two pairs remain.
        for (size_t index = 0; index < std::min(titles->size(), values->size()); ++index) {
            if (ships((*values)[index].stringValue())) {
                keptTitles.push_back((*titles)[index]);
                keptValues.push_back((*values)[index]);
            }
        }
        row["titles"] = Value(std::move(keptTitles));
        row["values"] = Value(std::move(keptValues));
    });
    return data;
}

// The style switches are titled with the names the first launch's appearance choice uses.
Dictionary withStyleNames(Dictionary data)
{
    forEachRow(data, [](Dictionary& row) {
        auto key = row.find("prefsKey");
        const std::string_view title = key == row.end() ? std::string_view() : styleTitleForPreferenceKey(key->second.stringValue());
        // An empty title means the row has no key or its key names no style; such a row keeps the
        // title from the list.
        if (!title.empty())
            row["title"] = Value(std::string(title));
    });
    return data;
}

} // namespace

SettingsPlistViewController::SettingsPlistViewController()
    : RootViewController(withStyleNames(withShippedLanguagesOnly(dataWithPlist("Settings"))))
{
    // Only these names are reachable from the list's rows.
    registerDisplayValue("iconCacheSize", [this] { return std::optional(iconCacheSize()); });
    registerDisplayValue("screenshotCacheSize", [this] { return std::optional(screenshotCacheSize()); });
    registerDisplayValue("accountName", [this] { return accountName(); });
    // This name does double duty: withShippedLanguagesOnly recognises the language picker by
    // finding it as the row's initialValue, so renaming it here alone would break the link with
    // the list.
    registerDisplayValue("initialLocaleValue", [] { return std::optional(initialLocaleValue()); });
    registerOperation("clearIconCache", [this] { clearIconCache(); });
    registerOperation("screenshotIconCache", [this] { screenshotIconCache(); });
    registerOperation("shareAccountName", [this] { shareAccountName(); });
    registerOperation("resetLocale", [this] { resetLocale(); });
    registerOperation("refreshAllSources", [this] { refreshAllSources(); });
    registerOperation("importSources", [this] { importSources(); });
    registerOperation("iconChanged", [this] { iconChanged(); });
    registerOperation("paletteUpdated", [this] { paletteUpdated(); });
    registerOperation("observePaletteChangesUpdated", [this] { observePaletteChangesUpdated(); });
}

// MARK: - Display values

std::string SettingsPlistViewController::stringFromByteCount(std::uint64_t bytes)
{
    return byteCountString(bytes);
}

std::string SettingsPlistViewController::iconCacheSize() const
{
    // Nothing stands for a folder that is missing, empty or not measured yet; the row then shows
    // the text for zero bytes.
    return stringFromByteCount(iconCacheBytes.value_or(0));
}

std::string SettingsPlistViewController::screenshotCacheSize() const
{
    return stringFromByteCount(screenshotCacheBytes.value_or(0));
}

std::optional<std::string> SettingsPlistViewController::accountName() const
{
    return ZPAccount::instance().returnUsername();
}

std::string SettingsPlistViewController::initialLocaleValue()
{
    std::optional<std::string> language;
    const Value chosen = UserDefaults::standard().objectForKey("AppleLanguages");
    // Only the first entry, the preferred language, counts. An empty one is treated as no choice,
    // and the system's language is used instead.
    if (const Array* languages = chosen.array(); languages && !languages->empty())
        language = languages->front().stringValue();
    if (!language || language->empty())
        language = LocalizedBundle::systemLanguage();
    const auto available = LocalizedBundle::availableLanguages();
    // The match is on the whole string: "fr-CA" is not found when only "fr" is available, and the
    // result is then "en".
    if (!language || std::find(available.begin(), available.end(), *language) == available.end())
        return "en";
    return *language;
}

// MARK: - Caches

std::optional<std::uint64_t> SettingsPlistViewController::sizeOfDirectoryAtPath(const std::string& path)
{
    // Links are not followed (FileSystem keeps even the folder's own path inside the device
    // root): a cache never counts what lies outside it.
    std::uint64_t total = 0;
    // Set by an entry of any kind, so a folder holding just an empty subfolder gives 0, while one
    // with no entries gives nothing.
    bool any = false;
    std::vector<std::pair<std::string, int>> folders { { path, 0 } };
    while (!folders.empty()) {
        // Copied, not bound by reference, because pop_back destroys the element and the name is
        // still needed in the loop below.
        const auto [folder, depth] = folders.back();
        folders.pop_back();
        for (const auto& name : FileSystem::contentsOfDirectory(folder)) {
            any = true;
            const std::string entry = folder + "/" + name;
            struct stat info {};
            if (!FileSystem::status(entry, info, false))
                continue;
            if (S_ISREG(info.st_mode))
                total += std::uint64_t(info.st_size);
            else if (S_ISDIR(info.st_mode) && depth < 64)
                folders.emplace_back(entry, depth + 1);
        }
    }
    if (!any)
        return std::nullopt;
    return total;
}

// Walks both folders on the calling thread and keeps the results, so that drawing a row does not
// repeat the walk. The reload comes last because the rows read these fields.
void SettingsPlistViewController::loadCacheSizes()
{
    iconCacheBytes = sizeOfDirectoryAtPath(settingsIconCachePath());
    screenshotCacheBytes = sizeOfDirectoryAtPath(settingsScreenshotCachePath());
    if (auto table = tableView())
        table->reloadData();
}

void SettingsPlistViewController::confirmClearing(const std::string& title, const std::string& message, const std::string& folder)
{
    auto alert = ui::AlertController::make(ZPLocalizedString(title), ZPLocalizedString(message));
    std::weak_ptr<ui::ViewController> weak = weak_from_this();
    alert->addAction({ ZPLocalizedString("Delete"), ui::AlertActionStyle::Destructive, [weak, folder](const ui::AlertAction&) {
        // The deletion does not depend on the screen: only the new measurement is skipped if the
        // screen has gone. The folder is created again straight away so that it exists, empty, for
        // later use.
        FileSystem::removeAll(folder);
        FileSystem::createDirectory(folder);
        if (auto self = std::static_pointer_cast<SettingsPlistViewController>(weak.lock()))
            self->loadCacheSizes();
    } });
    alert->addAction({ ZPLocalizedString("Cancel"), ui::AlertActionStyle::Cancel, nullptr });
    // Presents from the navigation controller when there is one, and otherwise from this screen.
    std::shared_ptr<ui::ViewController> presenter = navigationController();
    if (!presenter)
        presenter = shared_from_this();
    presenter->presentViewController(alert, true);
}

void SettingsPlistViewController::clearIconCache()
{
    confirmClearing("Clear Icon Cache", "Are you sure you want to delete the icon cache", settingsIconCachePath());
}

void SettingsPlistViewController::screenshotIconCache()
{
    confirmClearing("Clear Screenshot Cache", "Are you sure you want to delete the screenshot cache", settingsScreenshotCachePath());
}

// MARK: - Account

void SettingsPlistViewController::shareAccountName()
{
    // Without an account name the placeholder is filled with an empty string.
    const std::string text = stringWithFormatArguments(ZPLocalizedString("My Quorvan account name is \"%@\""), { accountName().value_or("") });
    ui::presentShareSheet(shared_from_this(), text);
}

// MARK: - Language

void SettingsPlistViewController::pickerCellDidFinalizeSelection(ZPUIPickerCell&, long, const std::string& value)
{
    // Closing the row on the language already in use must not cancel the running tasks (an
    // installation among them) nor rebuild the interface for nothing.
    if (value == initialLocaleValue())
        return;
    applyLanguage(value);
}

void SettingsPlistViewController::resetLocale()
{
    applyLanguage(std::nullopt);
}

void SettingsPlistViewController::applyLanguage(const std::optional<std::string>& language)
{
    // The language is set before the reload and the rebuild are queued, so both look up their
    // texts in the new one. Passing nothing returns to the system's language.
    LocalizedBundle::setLanguage(language);
    ZPPipelineManager::sharedManager().cancelAllTasksAndDontNotify();
    std::weak_ptr<ui::ViewController> weak = weak_from_this();
    Dispatch::main().async([weak] {
        if (auto self = std::static_pointer_cast<SettingsPlistViewController>(weak.lock()))
            if (auto table = self->tableView())
                table->reloadData();
    });
    // The rebuild replaces this screen too, so it does not depend on it.
    Dispatch::main().asyncAfter(kLanguageRebuildDelay, [] {
        // The service is looked up when the delay has passed, not when the change was made, so one
        // set in the meantime is used. The navigator is the fallback.
        if (auto rebuild = services().reinitializeApplication) {
            rebuild();
            return;
        }
        if (auto navigator = ZPNavigator::shared())
            navigator->rebuildInterface();
    });
}

// MARK: - Other operations

void SettingsPlistViewController::refreshAllSources()
{
    ZPRSources::sharedSources().refreshAllSources();
}

void SettingsPlistViewController::importSources()
{
    auto make = services().makeRepoTransferViewController;
    std::shared_ptr<ui::ViewController> screen;
    if (make) {
        screen = make();
    } else {
        // From the settings the import is optional: it has a way out.
        if (auto navigator = ZPNavigator::shared())
            screen = navigator->sourceImportScreen(true);
    }
    // Nothing is presented when the service returns no screen, or when there is neither a service
    // nor a navigator.
    if (screen)
        presentViewController(screen, true);
}

void SettingsPlistViewController::iconChanged()
{
    // Reads the stored preference rather than taking a value, so the key must be written before
    // this operation runs. No name means the standard icon, and a returned value is an error.
    const bool legacy = TessalinePersistentPreferences::sharedInstance().boolForKey("LegacyIcon");
    if (auto error = ZPAlternateIcon::setAlternateIconName(legacy ? std::optional<std::string>("LegacyIcon") : std::nullopt))
        ZPLog("ERROR: Could not set icon. (%s)", error->c_str());
}

void SettingsPlistViewController::paletteUpdated()
{
    ZPPaletteManager::updatePaletteFromSettings();
}

void SettingsPlistViewController::observePaletteChangesUpdated()
{
    // The style as the settings now give it: the screens and the window drop or take the
    // appearance they were given, so the check below sees the desktop's when it is followed.
    ZPPaletteManager::updatePaletteFromSettings();
    checkForTraitChanged();
}

// MARK: - View

std::shared_ptr<ui::View> SettingsPlistViewController::headerView()
{
    auto header = std::make_shared<ui::View>(ui::Rect { 0, 0, view()->bounds().width, kHeaderHeight });
    m_settingsIcon = std::make_shared<ui::ImageView>(roundedResourceImage("iTunesArtwork.png", 90, 23));
    m_settingsIcon->setContentMode(ui::ContentMode::ScaleAspectFill);
    m_settingsIcon->setCornerRadius(23);
    header->addSubview(m_settingsIcon);
    m_iconLabel = std::make_shared<ui::Label>();
    m_iconLabel->setText("Quorvan Tessaline");
    m_iconLabel->setFont(ui::Font::boldSystemFontOfSize(16));
    m_iconLabel->setTextAlignment(ui::TextAlignment::Center);
    if (auto colours = palette())
        m_iconLabel->setTextColor(colours->primaryTextColor());
    header->addSubview(m_iconLabel);
    // Top to bottom, spread evenly over the height: a gap of 20, the icon, the name, a gap of 20.
    ui::View* raw = header.get();
    auto icon = m_settingsIcon;
    auto label = m_iconLabel;
    header->layoutHandler = [raw, icon, label] {
        const ui::Rect bounds = raw->bounds();
        const double labelHeight = std::ceil(label->sizeThatFits({ bounds.width, 0 }).height);
        // The free height is split into three equal parts: above the icon, between icon and name,
        // and below the name. With a height of 178 and a label of 20, 28 remain and each part is
        // about 9.33, which puts the icon at 29.33 and the name at 128.67. The lower limit of 0
        // stops a tall label from pulling the two together.
        const double spacing = std::max(0.0, (bounds.height - 20 - 90 - labelHeight - 20) / 3);
        icon->setFrame({ (bounds.width - 90) / 2, 20 + spacing, 90, 90 });
        label->setFrame({ 0, 20 + spacing + 90 + spacing, bounds.width, labelHeight });
    };
    header->setNeedsLayout();
    return header;
}

std::shared_ptr<ui::TableViewCell> SettingsPlistViewController::cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath)
{
    const Value row = dataForIndexPath(indexPath);
    const std::string* type = row["cellType"].string();
    // Only rows of this older cell type are built here; the base class builds the others.
    if (!type || *type != "SettingsCell")
        return RootViewController::cellForRowAtIndexPath(tableView, indexPath);
    // The cast gives null both when no cell is waiting for reuse and when the waiting one has
    // another type; a new cell is made in either case.
    auto cell = std::dynamic_pointer_cast<SettingsCell>(tableView.dequeueReusableCellWithIdentifier("SettingsCell"));
    if (!cell)
        cell = std::make_shared<SettingsCell>("SettingsCell");
    const auto colours = palette() ? palette() : ZPPaletteManager::getActivePalette();
    // Must come before setOptionState, which looks up this key. A reused cell still carries the
    // key, texts and colours of its former row, so all of them are set again.
    cell->keyToCheck = row["prefsKey"].stringValue();
    cell->optionLbl()->setText(stringForDataValue(row["title"]));
    cell->optionLbl()->setTextColor(colours->primaryTextColor());
    cell->optionSwitch()->onTintColor = colours->tintColor();
    cell->setBackgroundColor(colours->cellBackgroundColor());
    // The same colour as the normal background, so a tap on the row shows no highlight; the switch
    // is the control.
    cell->selectedBackgroundColor = colours->cellBackgroundColor();
    cell->setOptionState();
    return cell;
}

void SettingsPlistViewController::viewDidLoad()
{
    RootViewController::viewDidLoad();
    if (auto navigation = navigationController())
        navigation->setNavigationBarHidden(false, true);
    loadCacheSizes();
    // The header takes its width from the view, so it is built here and not in the constructor.
    setTableHeaderView(headerView());
}

void SettingsPlistViewController::paletteWillChangeToStyle(std::uint64_t style)
{
    // Style 0 gets a light grey background with white cells. The other styles drop these
    // overrides, or the light colours would carry over into them.
    if (style == 0) {
        setOverrideColor(ui::Color::rgb(0.94, 0.94, 0.96, 1.0), "backgroundColor");
        setOverrideColor(ui::Color::whiteColor(), "cellBackgroundColor");
    } else {
        resetOverridesColors();
    }
}

void SettingsPlistViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    RootViewController::paletteDidChange(palette);
    // The palette may change before the header has been built, when there is no label to colour
    // yet; headerView then takes the colour from the current palette.
    if (m_iconLabel && palette)
        m_iconLabel->setTextColor(palette->primaryTextColor());
    // The switch rows get their colours only in cellForRowAtIndexPath, so they have to be built
    // again to show the new palette.
    if (auto table = tableView())
        table->reloadData();
}

} // namespace tessaline

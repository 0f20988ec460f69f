#include "manage/InstalledFilesViewController.h"

#include "platform/LocalizedBundle.h"

#include <algorithm>

namespace tessaline {

namespace {
constexpr double kTextSize = 15;
constexpr double kMinimumRowHeight = 44;
} // namespace

InstalledFilesViewController::InstalledFilesViewController() = default;
InstalledFilesViewController::~InstalledFilesViewController() = default;

std::string InstalledFilesViewController::rowTextForPath(const std::string& path)
{
    const size_t pieces = size_t(std::count(path.begin(), path.end(), '/')) + 1;
    if (pieces == 1)
        return {};
    if (pieces == 2)
        return path;
    std::string trimmed = path;
    while (!trimmed.empty() && trimmed.back() == '/')
        trimmed.pop_back();
    const size_t slash = trimmed.rfind('/');
    const std::string last = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    return std::string(pieces - 2, '\t') + "/" + last;
}

void InstalledFilesViewController::loadView()
{
    ZPPalettedViewController::loadView();
    m_table = std::make_shared<ui::TableView>(ui::TableViewStyle::Plain);
    view()->addSubview(m_table);
    m_table->setFillsSuperview(true);
    m_progress = std::make_shared<ui::ProgressView>();
    view()->addSubview(m_progress);
}

void InstalledFilesViewController::viewDidLoad()
{
    setOverrideLargeTitles(true);
    ZPPalettedViewController::viewDidLoad();
    m_progress->setHidden(true);
    setTitle(ZPLocalizedString("Installed Files"));
    m_package = ZPRPackage::objectForPrimaryKey(Value(m_packageIdentifier));
    m_files = m_package ? m_package->installedFiles : std::vector<std::string>();
    auto self = std::static_pointer_cast<InstalledFilesViewController>(shared_from_this());
    m_table->dataSource = std::static_pointer_cast<ui::TableViewDataSource>(self);
    m_table->delegate = std::static_pointer_cast<ui::TableViewDelegate>(self);
    m_table->allowsSelection = false;
    m_table->registerCell("genericCell", [](const std::string& identifier) {
        auto cell = std::make_shared<ui::TableViewCell>(ui::TableViewCellStyle::Default, identifier);
        cell->textLabel()->setFont(ui::Font::systemFontOfSize(kTextSize));
        cell->textLabel()->setNumberOfLines(0);
        return cell;
    });
    m_table->reloadData();
}

void InstalledFilesViewController::viewWillAppear(bool animated)
{
    ZPPalettedViewController::viewWillAppear(animated);
    m_table->setBackgroundColor(ui::Color::clearColor());
}

void InstalledFilesViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    view()->setBackgroundColor(palette->backgroundColor());
    if (m_table)
        m_table->reloadData();
}

std::shared_ptr<ui::TableViewCell> InstalledFilesViewController::cellForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    auto cell = table.dequeueReusableCellWithIdentifier("genericCell");
    if (!cell || indexPath.row < 0 || indexPath.row >= long(m_files.size()))
        return cell;
    cell->textLabel()->setText(rowTextForPath(m_files[size_t(indexPath.row)]));
    if (auto palette = this->palette()) {
        cell->textLabel()->setTextColor(palette->primaryTextColor());
        cell->setBackgroundColor(palette->cellBackgroundColor());
        cell->selectedBackgroundColor = palette->cellBackgroundColor();
    }
    return cell;
}

double InstalledFilesViewController::heightForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    if (indexPath.row < 0 || indexPath.row >= long(m_files.size()))
        return kMinimumRowHeight;
    // Long paths wrap at word boundaries; the row grows with them.
    if (!m_measure) {
        m_measure = std::make_shared<ui::Label>();
        m_measure->setFont(ui::Font::systemFontOfSize(kTextSize));
        m_measure->setNumberOfLines(0);
    }
    m_measure->setText(rowTextForPath(m_files[size_t(indexPath.row)]));
    const double width = std::max(40.0, table.bounds().width - 32);
    return std::max(kMinimumRowHeight, m_measure->sizeThatFits({ width, 10000 }).height + 20);
}

} // namespace tessaline

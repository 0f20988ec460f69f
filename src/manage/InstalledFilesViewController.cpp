/*
 * Lists a package's installed paths as an indented tree, or a message when there are none.
 * loadView creates the table, the progress bar and the message label; viewDidLoad then reads the
 * package once and wires the rows to the table. Cell text and row height both come from
 * rowTextForPath, so the two stay in agreement. The package identifier must be set before the view
 * loads, because a later change does not read the files again.
 */
#include "manage/InstalledFilesViewController.h"

#include "platform/LocalizedBundle.h"

#include <algorithm>

namespace tessaline {

namespace {
// Used for the cells and for the measuring label; different sizes would make the computed heights
// wrong.
constexpr double kTextSize = 15;
constexpr double kMinimumRowHeight = 44;
} // namespace

InstalledFilesViewController::InstalledFilesViewController() = default;
InstalledFilesViewController::~InstalledFilesViewController() = default;

// Depth is the number of slashes plus one. "/usr/bin/foo" has 4 pieces and becomes two tabs and
// "/foo"; "/usr" has 2 and stays as it is; an empty string or one without a slash gives an empty
// text.
std::string InstalledFilesViewController::rowTextForPath(const std::string& path)
{
    const size_t pieces = size_t(std::count(path.begin(), path.end(), '/')) + 1;
    if (pieces == 1)
        return {};
    if (pieces == 2)
        return path;
    std::string trimmed = path;
    // Without this, "/usr/lib/" would have an empty last component.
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
    m_unavailable = std::make_shared<ui::Label>();
    m_unavailable->setFont(ui::Font::systemFontOfSize(17));
    m_unavailable->setTextAlignment(ui::TextAlignment::Center);
    m_unavailable->setNumberOfLines(0);
    m_unavailable->setHidden(true);
    // Added after the table, so the message lies above it when shown.
    view()->addSubview(m_unavailable);
    m_unavailable->setFillsSuperview(true);
}

void InstalledFilesViewController::viewDidLoad()
{
    setOverrideLargeTitles(true);
    ZPPalettedViewController::viewDidLoad();
    m_progress->setHidden(true);
    setTitle(ZPLocalizedString("Installed Files"));
    m_package = ZPRPackage::objectForPrimaryKey(Value(m_packageIdentifier));
    // An unknown package gives an empty list, which shows the message just as an unread list does.
    m_files = m_package ? m_package->installedFiles : std::vector<std::string>();
    // dpkg's list ends with a line feed, so a list read holds at least one path besides the
    // empty last line.
    const bool listed = std::any_of(m_files.begin(), m_files.end(), [](const std::string& path) { return !path.empty(); });
    m_unavailable->setText(ZPLocalizedString("The list of installed files is not available."));
    m_unavailable->setHidden(listed);
    m_table->allowsSelection = false;
    m_table->registerCell("genericCell", [](const std::string& identifier) {
        auto cell = std::make_shared<ui::TableViewCell>(ui::TableViewCellStyle::Default, identifier);
        cell->textLabel()->setFont(ui::Font::systemFontOfSize(kTextSize));
        cell->textLabel()->setNumberOfLines(0);
        return cell;
    });
    // The screen owns its rows and the table holds them weakly: they die with the screen, so
    // they may call it directly.
    ZPTableSections::Section files;
    // A fixed count is enough because m_files does not change after this point.
    files.rows = long(m_files.size());
    files.cell = [this](ui::TableView& table, long row) { return cellForRow(table, row); };
    files.height = [this](ui::TableView& table, long row) { return heightForRow(table, row); };
    m_rows = ZPTableSections::wire(*m_table, { std::move(files) });
}

void InstalledFilesViewController::viewWillAppear(bool animated)
{
    ZPPalettedViewController::viewWillAppear(animated);
    m_table->setBackgroundColor(ui::Color::clearColor());
}

void InstalledFilesViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    view()->setBackgroundColor(palette->backgroundColor());
    if (m_unavailable)
        m_unavailable->setTextColor(palette->secondaryTextColor());
    // The reload makes cellForRow apply the new palette to the visible rows.
    if (m_table)
        m_table->reloadData();
}

std::shared_ptr<ui::TableViewCell> InstalledFilesViewController::cellForRow(ui::TableView& table, long row)
{
    auto cell = table.dequeueReusableCellWithIdentifier("genericCell");
    // An index outside the list returns the cell without setting its text or colours.
    if (!cell || row < 0 || row >= long(m_files.size()))
        return cell;
    cell->textLabel()->setText(rowTextForPath(m_files[size_t(row)]));
    if (auto palette = this->palette()) {
        cell->textLabel()->setTextColor(palette->primaryTextColor());
        cell->setBackgroundColor(palette->cellBackgroundColor());
        cell->selectedBackgroundColor = palette->cellBackgroundColor();
    }
    return cell;
}

// Measures the text with a label kept for reuse. Its font and unlimited line count must match
// those of the registered cell, or wrapped paths would be cut off or leave gaps.
double InstalledFilesViewController::heightForRow(ui::TableView& table, long row)
{
    if (row < 0 || row >= long(m_files.size()))
        return kMinimumRowHeight;
    // Long paths wrap at word boundaries; the row grows with them.
    if (!m_measure) {
        m_measure = std::make_shared<ui::Label>();
        m_measure->setFont(ui::Font::systemFontOfSize(kTextSize));
        m_measure->setNumberOfLines(0);
    }
    m_measure->setText(rowTextForPath(m_files[size_t(row)]));
    // A table 375 points wide leaves 343 for text. A table with no width yet would give -32, which
    // is raised to 40.
    const double width = std::max(40.0, table.bounds().width - 32);
    // Adds 20 points to the measured height and keeps the minimum: 18 gives 38 and so 44, while 36
    // gives 56.
    return std::max(kMinimumRowHeight, m_measure->sizeThatFits({ width, 10000 }).height + 20);
}

} // namespace tessaline

/*
 * Builds and drives the full package row, with its texts, compatibility dot and queue mark.
 * updateWithPackage puts a reused row's texts and style back to their defaults and points the
 * notification observer at the new package; the mark, the dot, the icon image and any special
 * style are set after it, as showListedPackage does. A later queue-state notification leads
 * through refreshQueueStateLater to a fresh store record and a new mark. The setters store their
 * values and ask for layout, and layoutSubviews turns those values into frames. Marks are drawn
 * once for each shape and colour and then kept.
 */
#include "kit/cells/PackageCell.h"
#include "kit/cells/PackageRowParts.h"
#include "kit/cells/CompatibilityColors.h"

#include "framework/callbacks/WeakCall.h"
#include "kit/theme/ZPPaletteManager.h"
#include "database/compatibility/TweakCompatibilityManager.h"
#include "database/icons/ZPIconProvider.h"
#include "database/model/ZPRSource.h"
#include "database/packages/ZPRPackages.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/image/Image.h"
#include "kit/cells/RowIcons.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <map>

namespace tessaline {

namespace {
const ui::Color kSystemGreen = ui::Color::rgb(0.204, 0.78, 0.349);
const ui::Color kSystemRed = ui::Color::rgb(1.0, 0.231, 0.188);
const ui::Color kSystemBlue = ui::Color::rgb(0.0, 0.478, 1.0);
const ui::Color kSystemOrange = ui::Color::rgb(1.0, 0.584, 0.0);
const ui::Color kSystemPurple = ui::Color::rgb(0.686, 0.322, 0.871);
constexpr double kMarkSize = 24;
constexpr double kDotSize = 8;

bool preference(const char* key)
{
    return TessalinePersistentPreferences::sharedInstance().boolForKey(key);
}

// The shape of each mark, drawn on a 24-point square.
void drawMark(QPainter& painter, const std::string& name)
{
    // The ring belongs to every mark. A name with no branch below gets the ring alone, because its
    // path stays empty.
    painter.drawEllipse(QRectF(2, 2, 20, 20));
    QPainterPath path;
    if (name == "installed") {
        path.moveTo(7, 12.5);
        path.lineTo(10.5, 16);
        path.lineTo(17, 8.5);
    } else if (name == "install" || name == "downgrade") {
        path.moveTo(12, 6.5);
        path.lineTo(12, 16.5);
        path.moveTo(8, 12.5);
        path.lineTo(12, 16.5);
        path.lineTo(16, 12.5);
        if (name == "downgrade") {
            path.moveTo(8, 6.5);
            path.lineTo(16, 6.5);
        }
    } else if (name == "uninstall") {
        path.moveTo(8.5, 8.5);
        path.lineTo(15.5, 15.5);
        path.moveTo(15.5, 8.5);
        path.lineTo(8.5, 15.5);
    } else if (name == "upgrade") {
        path.moveTo(12, 17.5);
        path.lineTo(12, 7.5);
        path.moveTo(8, 11.5);
        path.lineTo(12, 7.5);
        path.lineTo(16, 11.5);
    } else if (name == "reinstall") {
        // Qt counts arc angles anticlockwise from three o'clock, so this goes from the top by way
        // of the left and the bottom to the right, three quarters of the circle. arcMoveTo starts
        // there without a stroke; arcTo alone would first draw a line from the path's origin. The
        // short strokes that follow make an arrowhead at the top.
        path.arcMoveTo(QRectF(7, 7, 10, 10), 90);
        path.arcTo(QRectF(7, 7, 10, 10), 90, 270);
        path.moveTo(12, 7);
        path.lineTo(14.5, 5);
        path.moveTo(12, 7);
        path.lineTo(14.5, 9.5);
    }
    painter.drawPath(path);
}
} // namespace

ui::Image PackageCell::markImage(const std::string& name, const ui::Color& color)
{
    static std::map<std::pair<std::string, std::string>, ui::Image> cache;
    // The colour is part of the key, so one shape asked for in two colours gives two images.
    // Entries are not removed, which stays small because the shapes and colours used are few.
    const auto key = std::make_pair(name, color.description());
    if (auto found = cache.find(key); found != cache.end())
        return found->second;
    // Marks are drawn at twice their size or more: 48 pixels a side at scale 1 or 2, and 72 at
    // scale 3.
    const double scale = std::max(2.0, ui::screenScale());
    QImage image(int(kMarkSize * scale), int(kMarkSize * scale), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        // The inner block ends the painter before the image is wrapped and cached, so the drawing
        // is finished and the image is no longer an active paint device.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        // From here on shapes are given in the 24-point square whatever the pixel size. The pen
        // scales too: 1.8 becomes 3.6 pixels at scale 2.
        painter.scale(scale, scale);
        QPen pen(QColor::fromRgbF(float(color.red), float(color.green), float(color.blue), float(color.alpha)));
        pen.setWidthF(1.8);
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        drawMark(painter, name);
    }
    ui::Image made(image, scale);
    cache.emplace(key, made);
    return made;
}

PackageCell::PackageCell(std::string reuseIdentifier)
    : ui::TableViewCell(ui::TableViewCellStyle::Default, std::move(reuseIdentifier))
{
    const PackageRowParts row = makePackageRowParts();
    m_iconFrame = row.iconFrame;
    m_iconView = row.iconView;
    m_nameLbl = row.nameLbl;
    m_versionLbl = std::make_shared<ui::Label>();
    m_versionLbl->setFont(ui::Font::systemFontOfSize(13));
    m_subinfoLbl = std::make_shared<ui::Label>();
    m_subinfoLbl->setFont(ui::Font::systemFontOfSize(13));
    m_descriptionLbl = std::make_shared<ui::Label>();
    m_descriptionLbl->setFont(ui::Font::systemFontOfSize(12));
    m_descriptionLbl->setNumberOfLines(3);
    m_statusView = std::make_shared<ui::ImageView>();
    m_statusView->setHidden(true);
    m_compatibilityView = std::make_shared<ui::View>();
    m_compatibilityView->setCornerRadius(kDotSize / 2);
    m_separator = std::make_shared<ui::View>();
    m_separator->setBackgroundColor(ui::Color::white(0.5, 0.3));
    for (const auto& view : std::initializer_list<std::shared_ptr<ui::View>> { m_iconFrame, m_nameLbl, m_versionLbl, m_subinfoLbl, m_descriptionLbl,
             m_statusView, m_compatibilityView, m_separator })
        addSubview(view);
}

PackageCell::~PackageCell() = default;

void PackageCell::layoutSubviews()
{
    // The texts, the dot and the mark keep 28 points clear of an accessory. The separator is
    // measured from the full bounds and runs on beneath it.
    const double width = bounds().width - (accessoryType() == ui::TableViewCellAccessory::None ? 0 : 28);
    const double height = bounds().height;
    const double left = 16 + kIconSize + 12;
    const double hairline = m_iconBordered ? 1.0 / ui::screenScale() : 0;
    PackageRowParts { m_iconFrame, m_iconView, m_nameLbl }.layoutIcon(16, (height - kIconSize) / 2, kIconSize, m_iconCornerRatio, hairline);

    // A hidden dot gives its room back to the name and version.
    const double dotRoom = m_compatibilityView->isHidden() ? 0 : kDotSize + m_compatibilityTrailing;
    const double lineWidth = std::max(0.0, width - left - 16 - dotRoom);
    double nameWidth = std::min(lineWidth, m_nameLbl->sizeThatFits({ lineWidth, 20 }).width);
    double versionWidth = 0;
    if (!m_versionLbl->isHidden() && !m_versionLbl->text().empty()) {
        // The version takes what the name leaves, and at least two fifths of the line when
        // both are long (the name is the one shortened then).
        const double room = std::max(lineWidth * 0.4, lineWidth - nameWidth - 6);
        // With a line of 200, a name of 190 and a version of 100, the room is 80: the version gets
        // 80 and the name is cut to 114, with a gap of 6 between them. A name of 60 and a version
        // of 40 both keep their full width.
        versionWidth = std::min(m_versionLbl->sizeThatFits({ lineWidth, 20 }).width, room);
        nameWidth = std::min(nameWidth, std::max(0.0, lineWidth - versionWidth - 6));
    }
    m_nameLbl->setFrame({ left, 6, nameWidth, 20 });
    m_versionLbl->setFrame({ left + nameWidth + 6, 7, versionWidth, 18 });
    m_compatibilityView->setFrame({ width - m_compatibilityTrailing - kDotSize, 12, kDotSize, kDotSize });
    m_subinfoLbl->setFrame({ left, 26, std::max(0.0, width - left - 16), 16 });
    // The subinfo line ends at 26 + 16 = 42. heightForWholeDescription counts on the same 42
    // points, so the two must change together.
    const double descriptionTop = 42;
    const double descriptionHeight = std::max(0.0, height - descriptionTop - 4);
    // As many lines as the row has room for (up to three); the last one that fits ends in an
    // ellipsis rather than showing half a line.
    const double lineHeight = std::max(1.0, m_descriptionLbl->font().pointSize * 1.5);
    // The 12-point font gives a line height of 18, so 36 points of room hold two lines. The clamp
    // keeps one line even when less than one fits, and 0 lifts the limit for a whole description.
    m_descriptionLbl->setNumberOfLines(m_wholeDescription ? 0 : std::clamp(int(descriptionHeight / lineHeight), 1, 3));
    m_descriptionLbl->setFrame({ left, descriptionTop, std::max(0.0, width - left - m_descriptionTrailing), descriptionHeight });
    // Centred between the description's top and the row's bottom, then raised by 4. In a row of 90
    // that is 42 + 12 - 4 = 50.
    m_statusView->setFrame({ width - 16 - kMarkSize, descriptionTop + (height - descriptionTop - kMarkSize) / 2 - 4, kMarkSize, kMarkSize });
    m_separator->setFrame({ left, height - 0.5, std::max(0.0, bounds().width - left), 0.5 });
}

void PackageCell::setVersionText(const std::string& text)
{
    m_versionLbl->setText(text);
    setNeedsLayout();
}

// Call it after updateWithPackage, which switches the whole description off again. The row's
// height is not changed here; the table needs heightForWholeDescription for that.
void PackageCell::setShowsWholeDescription(bool whole)
{
    m_wholeDescription = whole;
    setNeedsLayout();
}

// Measures with the font and left edge the row itself uses, and takes off the trailing room of a
// row that carries a mark. A text 75.2 points high asks for 42 + 75.2 + 6, rounded up to 124,
// unless kRowHeight is more.
double PackageCell::heightForWholeDescription(const std::string& text, double rowWidth)
{
    const double left = 16 + kIconSize + 12;
    ui::Label measure;
    measure.setFont(ui::Font::systemFontOfSize(12));
    measure.setNumberOfLines(0);
    measure.setText(text);
    // The floor of 1 keeps a very narrow row from measuring with a zero or negative width.
    const double width = std::max(1.0, rowWidth - left - kDescriptionTrailingWithMark);
    const double needed = measure.sizeThatFits({ width, 1e6 }).height;
    // The description starts 42 points down and keeps 4 clear below; two more for rounding.
    return std::max(kRowHeight, std::ceil(42 + needed + 6));
}

void PackageCell::setDescriptionLblTrailingConstraint(double constant)
{
    m_descriptionTrailing = constant;
    setNeedsLayout();
}

void PackageCell::setIconStyle(double cornerRatio, bool bordered)
{
    m_iconCornerRatio = cornerRatio;
    m_iconBordered = bordered;
    // A row without a border needs both halves: a clear frame here and the zero hairline that
    // layoutSubviews derives from m_iconBordered.
    m_iconFrame->setBackgroundColor(bordered ? (ZPPaletteManager::isDarkMode() ? ui::Color::darkGrayColor() : ui::Color::lightGrayColor())
                                             : ui::Color::clearColor());
    setNeedsLayout();
}

std::string PackageCell::displayNameOfPackage(const ZPRPackage& package)
{
    // A stanza without a usable name is still listed, under its identifier.
    return package.name && !package.name->empty() ? *package.name : package.identifier;
}

// A missing maintainer gives an empty line, with no turn to the contact or the source. With the
// preference on, "Unknown" means the package has no source location, while a source that is not
// stored gives an empty line.
std::string PackageCell::subinfoForPackage(const ZPRPackage& package)
{
    if (!preference("ReplacePackageMaintainerWithSourceName"))
        return package.maintainer.value_or("");
    if (!package.sourceLocation)
        return ZPLocalizedString("Unknown");
    auto source = ZPRSource::objectForPrimaryKey(Value(*package.sourceLocation));
    return source ? source->name.value_or("") : std::string();
}

void PackageCell::showListedPackage(const std::string& identifier, const ZPPalette* palette, bool listMoving)
{
    const auto stored = ZPRPackage::objectForPrimaryKey(Value(identifier));
    // Without a stored record, an empty one carrying the identifier goes through the same steps,
    // so the reused row is still reset and follows that package. updateWithPackage then falls back
    // to the identifier as the name, which is why the name is blanked afterwards.
    ZPRPackage package = stored.value_or(ZPRPackage());
    package.identifier = identifier;
    setBackgroundColor(ui::Color::clearColor());
    updateWithPackage(package);
    if (!stored)
        m_nameLbl->setText({});
    // Has to follow updateWithPackage, which gives the name the primary text colour whether the
    // package is free or paid.
    if (palette)
        m_nameLbl->setTextColor(package.isFree() ? palette->primaryTextColor() : palette->paidTextColor());
    // Also has to follow it, because updateWithPackage resets the repair flag and the
    // description's trailing room that this call sets.
    updateQueuingIconWithPackage(package);
    updateConpatibilityIndicatorWithPackageIdentifier(package.identifier, package.version.value_or(""));
    RowIcons::showListRowIcon(m_iconView, package, listMoving, { kIconSize, kIconSize });
    // updateWithPackage takes the accessory away, so the arrow is put on after it.
    setAccessoryType(ui::TableViewCellAccessory::DisclosureIndicator);
}

// The row must already be owned by a shared_ptr. Choices such as the whole description, an icon
// style, an accessory or a trailing room are put back to defaults here, so callers make them
// afterwards.
void PackageCell::updateWithPackage(const ZPRPackage& package)
{
    m_packageIdentifier = package.identifier;
    // A reused row follows only the package it shows now.
    std::weak_ptr<PackageCell> weak = std::static_pointer_cast<PackageCell>(shared_from_this());
    m_queueStateObserver = ObserverToken(NotificationCenter::defaultCenter().addObserver(
        ZPRPackages::queueStateNotificationName(m_packageIdentifier), [weak](const Notification&) {
            // The observer holds the row weakly, so being subscribed does not keep the row alive,
            // and views are touched on the main queue.
            Dispatch::main().async(weakCall(weak, &PackageCell::refreshQueueStateLater));
        }));

    setBackgroundColor(ui::Color::clearColor());
    auto palette = ZPPaletteManager::getActivePalette();
    m_nameLbl->setText(displayNameOfPackage(package));
    if (palette) {
        m_nameLbl->setTextColor(palette->primaryTextColor());
        m_versionLbl->setTextColor(palette->secondaryTextColor());
        m_subinfoLbl->setTextColor(palette->secondaryTextColor());
        m_descriptionLbl->setTextColor(palette->secondaryTextColor());
    }
    m_statusView->setHidden(false);
    m_descriptionTrailing = kDescriptionTrailingPlain;
    // An installed package shows the version on the device, not the one its record offers.
    m_versionLbl->setText(package.isInstalled.value_or(false) ? package.installedVersion.value_or("") : package.version.value_or(""));
    m_versionLbl->setHidden(preference("HidePackageVersion"));
    m_descriptionLbl->setHidden(preference("HidePackageDescription"));
    m_descriptionLbl->setText(package.Description.value_or(""));
    m_descriptionLbl->setNumberOfLines(3);
    m_wholeDescription = false;
    setIconStyle(0.25, true);
    setAccessoryType(ui::TableViewCellAccessory::None);
    m_subinfoLbl->setText(subinfoForPackage(package));
    // The subinfo line has just been given its plain text, so the flag must say so. Left true from
    // the package before, it would make updateQueuingIconWithPackage take a broken package as
    // already labelled and skip the words.
    m_showsRepair = false;
    setNeedsLayout();
}

// Waits one more turn of the main queue after the observer's own. The identifier is read when the
// closure runs, so a row reused meanwhile is refreshed for the package it shows now.
void PackageCell::refreshQueueStateLater()
{
    std::weak_ptr<PackageCell> weak = std::static_pointer_cast<PackageCell>(shared_from_this());
    Dispatch::main().async(weakly(weak, [](PackageCell& cell) {
        if (cell.m_packageIdentifier.empty())
            return;
        // A package that is no longer stored leaves the mark as it was.
        if (auto package = ZPRPackage::objectForPrimaryKey(Value(cell.m_packageIdentifier)))
            cell.updateQueuingIconWithPackage(*package);
    }));
}

void PackageCell::updatePackageIcon()
{
    RowIcons::showPackageIcon(m_iconView, m_packageIdentifier, { kIconSize, kIconSize });
}

// For the mark, a queued operation comes first, then repair, then installed: an installed package
// queued for removal shows the uninstall mark. The repair words do not depend on the queue, so a
// broken package keeps them while it is queued.
void PackageCell::updateQueuingIconWithPackage(const ZPRPackage& package)
{
    const bool queued = package.isInTheQueue.value_or(false);
    // A package dpkg left half done is installed but not in order: the row says so in words
    // where its maintainer stands, and shows no installed mark.
    const bool needsRepair = package.needsRepair();
    // The line is rewritten only when the state flips, in either direction, so a package mended
    // since the last call gets its maintainer or source back in the ordinary colour.
    if (needsRepair != m_showsRepair) {
        m_showsRepair = needsRepair;
        auto palette = ZPPaletteManager::getActivePalette();
        m_subinfoLbl->setText(needsRepair ? ZPLocalizedString("Needs repair") : subinfoForPackage(package));
        if (palette)
            m_subinfoLbl->setTextColor(needsRepair ? palette->destructiveColor() : palette->secondaryTextColor());
    }
    if (!queued && needsRepair) {
        setQueueingIcon({}, ui::Color::clearColor());
        return;
    }
    if (!queued && package.isInstalled.value_or(false)) {
        setQueueingIcon("installed", kSystemGreen);
        return;
    }
    // A stored -1 would turn into a huge number in the unsigned cast, so it is raised to 0 first.
    // A package outside the queue passes 0, whatever operation its record still carries.
    updateQueuingIconWithOperation(queued ? static_cast<std::uint64_t>(std::max<std::int64_t>(0, package.queueOperation.value_or(0))) : 0);
}

void PackageCell::updateQueuingIconWithOperation(std::uint64_t operation)
{
    switch (operation) {
    case ZPQueueOperationInstall: setQueueingIcon("install", kSystemGreen); break;
    case ZPQueueOperationUninstall: setQueueingIcon("uninstall", kSystemRed); break;
    case ZPQueueOperationUpgrade: setQueueingIcon("upgrade", kSystemBlue); break;
    case ZPQueueOperationDowngrade: setQueueingIcon("downgrade", kSystemOrange); break;
    case ZPQueueOperationReinstall: setQueueingIcon("reinstall", kSystemPurple); break;
    // An operation with no mark of its own clears the one shown before.
    default: setQueueingIcon({}, ui::Color::clearColor()); break;
    }
}

void PackageCell::setQueueingIcon(const std::string& imageName, const ui::Color& color)
{
    m_markName = imageName;
    if (!imageName.empty()) {
        m_statusView->setTintColor(color);
        // The description gives up room on the right so that its text does not run beneath the
        // mark; the layout asked for below applies it.
        m_descriptionTrailing = kDescriptionTrailingWithMark;
        m_statusView->setHidden(false);
        m_statusView->setImage(markImage(imageName, color));
    } else {
        m_descriptionTrailing = 0;
        m_statusView->setHidden(true);
        m_statusView->setImage(ui::Image());
    }
    setNeedsLayout();
}

void PackageCell::updateConpatibilityIndicatorWithPackageIdentifier(const std::string& identifier, const std::string& version)
{
    m_compatibilityView->setHidden(preference("HidePackageTweakCompatibleIndicator"));
    // With the dot switched off the status is not looked up at all.
    if (m_compatibilityView->isHidden())
        return;
    m_compatibilityView->setBackgroundColor(compatibilityColorForBundle(identifier, version));
    m_compatibilityTrailing = kCompatibilityTrailing;
    setNeedsLayout();
}

void PackageCell::updateVersionLabelShowingDowngradeIfNeededForPackage(const ZPRPackage& package)
{
    if (package.isInTheQueue.value_or(false) && package.queueOperation.value_or(0) == ZPQueueOperationDowngrade)
        m_versionLbl->setText(package.queuedVersion.value_or(""));
    else if (package.isInstalled.value_or(false))
        m_versionLbl->setText(package.installedVersion.value_or(""));
    else
        m_versionLbl->setText(package.version.value_or(""));
    m_versionLbl->setHidden(preference("HidePackageVersion"));
    setNeedsLayout();
}

} // namespace tessaline

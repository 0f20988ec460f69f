/*
 * Builds two setup pages and decides where the first one leads. The start button and Enter both
 * reach nextViewController, which asks systemOffersAppearancePreference and then presents either
 * the appearance choice or the sign-in on the main thread. That answer comes from a process-wide
 * override when one is set, otherwise from a blocking D-Bus query to the desktop portal. Both
 * pages create their views in loadView, place them from the root view's layout handler and take
 * label colours in paletteDidChange, which does nothing until the views exist.
 */
#include "account/InitViewController.h"
#include "framework/callbacks/WeakCall.h"
#include "kit/ZPNavigator.h"

#include "account/LoginViewController.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/ui/Application.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

#include <algorithm>
#include <mutex>

namespace tessaline {

using namespace ui;

namespace {

// Guards g_offersPreference, which is shared by the whole process and not by one screen.
std::mutex g_preferenceMutex;
// Empty means the portal is asked; true or false is returned as it is, without touching the bus.
std::optional<bool> g_offersPreference;

// The desktop portal's "color-scheme": 1 dark, 2 light, 0 (or no portal) no preference.
bool portalStatesColourScheme()
{
    // Each failure below, from a missing session bus to an odd reply, ends in false, so the user
    // is offered the appearance choice rather than losing it.
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"));
    call << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
    // Blocks the calling thread, for at most 1000 ms, so a portal that hangs cannot stall the
    // setup for longer.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 1000);
    // A timeout or a missing portal arrives as an error message, not a reply; the argument check
    // keeps front() off an empty list.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    // The answer is a variant, sometimes wrapped in a second one.
    QVariant value = reply.arguments().front();
    // Unwraps only while the value is exactly a QDBusVariant. A 1 wrapped twice takes two passes
    // and leaves the plain 1; the limit of three ends the loop on deeper nesting.
    for (int depth = 0; depth < 3 && value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>(); ++depth)
        value = value.value<QDBusVariant>().variant();
    bool isNumber = false;
    // toUInt gives 0 for something that is not a number, so isNumber tells a failed conversion
    // from a real 0. Both count as no preference, as does a number above 2.
    const uint scheme = value.toUInt(&isNumber);
    return isNumber && (scheme == 1 || scheme == 2);
}

// Shared by both pages. The blue and white are fixed and neither paletteDidChange touches them;
// the caller adds the action and the frame.
std::shared_ptr<Button> filledButton(const std::string& title)
{
    auto button = std::make_shared<Button>();
    button->setTitle(title);
    button->setCornerRadius(12);
    button->setBackgroundColor(Color::rgb(0.0, 0.40, 0.80));
    button->setTitleColor(Color::whiteColor());
    return button;
}

} // namespace

// The lock is released before the portal is asked, so a setter never waits out the D-Bus call. The
// portal's answer is not kept: without an override, each call asks again.
bool InitViewController::systemOffersAppearancePreference()
{
    {
        std::lock_guard lock(g_preferenceMutex);
        if (g_offersPreference)
            return *g_offersPreference;
    }
    return portalStatesColourScheme();
}

// Passing an empty optional removes the override and goes back to asking the portal.
void InitViewController::setSystemOffersAppearancePreference(std::optional<bool> offers)
{
    std::lock_guard lock(g_preferenceMutex);
    g_offersPreference = offers;
}

InitViewController::InitViewController()
{
    setModalPresentationStyle(ModalPresentationStyle::FullScreen);
}

// Only creates and connects the views; their frames come from layout(), which needs the view's
// bounds.
void InitViewController::loadView()
{
    ZPPalettedViewController::loadView();
    auto root = view();
    m_titleLabel = std::make_shared<Label>();
    m_titleLabel->setText(ZPLocalizedString("Welcome to Tessaline"));
    m_titleLabel->setFont(Font::boldSystemFontOfSize(30));
    m_titleLabel->setTextAlignment(TextAlignment::Center);
    m_titleLabel->setNumberOfLines(0);
    root->addSubview(m_titleLabel);
    m_messageLabel = std::make_shared<Label>();
    m_messageLabel->setText(ZPLocalizedString("Sign in, bring the sources of your other package managers along, and Tessaline is ready."));
    m_messageLabel->setFont(Font::systemFontOfSize(16));
    m_messageLabel->setTextAlignment(TextAlignment::Center);
    m_messageLabel->setNumberOfLines(0);
    root->addSubview(m_messageLabel);
    m_startButton = filledButton(ZPLocalizedString("Get Started"));
    std::weak_ptr<ViewController> weak = weak_from_this();
    m_startButton->addTarget(ControlEvent::TouchUpInside, weakCall(this, &InitViewController::showRepoTransferVC));
    root->addSubview(m_startButton);
    // The root view stores this handler, so it holds the controller weakly: a strong pointer would
    // let the two keep each other alive. The lock check comes before the raw this is used.
    root->layoutHandler = [this, weak] {
        if (weak.lock())
            layout();
    };
}

void InitViewController::viewDidLoad()
{
    ZPPalettedViewController::viewDidLoad();
    layout();
}

void InitViewController::layout()
{
    if (!m_titleLabel)
        return;
    const Rect bounds = view()->bounds();
    // Leaves 20 points on each side up to a column of 420: bounds 375 wide give 335 at x 20,
    // bounds 1000 wide give 420 at x 290. Below 40 the width stays at zero instead of going
    // negative.
    const double width = std::max(0.0, std::min(420.0, bounds.width - 40));
    const double x = (bounds.width - width) / 2;
    const Size title = m_titleLabel->sizeThatFits({ width, 1e6 });
    const Size message = m_messageLabel->sizeThatFits({ width, 1e6 });
    // The text ends just above the middle and the button sits near the bottom. With a title of 36
    // and a message of 60, a height of 800 puts them at 284 and 336 and the button at 710. At a
    // height of 250 the title stops at 40, the message at 92, and the button moves to 184, below
    // the text, instead of overlapping it at 160.
    double y = std::max(40.0, bounds.height / 2 - title.height - message.height - 20);
    m_titleLabel->setFrame({ x, y, width, title.height });
    y += title.height + 16;
    m_messageLabel->setFrame({ x, y, width, message.height });
    m_startButton->setFrame({ x, std::max(y + message.height + 32, bounds.height - 90), width, 50 });
}

void InitViewController::nextViewController()
{
    std::weak_ptr<ViewController> weak = weak_from_this();
    // Read before the hand-over to the main thread, so the closure carries only the answer and the
    // portal query runs on the caller's thread.
    const bool chooseAppearance = !systemOffersAppearancePreference();
    performOnMainThread(weakly(this, [chooseAppearance](InitViewController& self) {
        if (chooseAppearance) {
            if (auto navigator = ZPNavigator::shared())
                self.presentViewController(navigator->appearanceScreen(), true);
        } else
            self.presentViewController(std::make_shared<LoginViewController>(), true);
    }));
}

bool InitViewController::performCancelAction()
{
    return true;
}

bool InitViewController::performDefaultAction()
{
    showRepoTransferVC();
    return true;
}

// Checking the title is enough for both labels, since loadView creates them together.
void InitViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    if (!palette || !m_titleLabel)
        return;
    view()->setBackgroundColor(palette->backgroundColor());
    m_titleLabel->setTextColor(palette->primaryTextColor());
    m_messageLabel->setTextColor(palette->secondaryTextColor());
}

// --- The welcome page --------------------------------------------------------------------------

welcomeScreenViewController::welcomeScreenViewController()
{
    setModalPresentationStyle(ModalPresentationStyle::FormSheet);
}

void welcomeScreenViewController::loadView()
{
    ZPPalettedViewController::loadView();
    auto root = view();
    m_stackView = std::make_shared<StackView>(LayoutAxis::Vertical);
    m_stackView->spacing = 8;
    root->addSubview(m_stackView);
    // Adds each label to the stack as it is made, so the order of the calls below is the order on
    // the page.
    auto label = [&](const std::string& text, double size, bool bold) {
        auto made = std::make_shared<Label>();
        made->setText(text);
        made->setFont(bold ? Font::boldSystemFontOfSize(size) : Font::systemFontOfSize(size));
        made->setNumberOfLines(0);
        m_stackView->addArrangedSubview(made);
        return made;
    };
    m_whatsNewLabel = label(ZPLocalizedString("Welcome to Tessaline"), 30, true);
    m_firstLabel = label(ZPLocalizedString("Your sources"), 18, true);
    m_firstDescription = label(ZPLocalizedString("Add any APT repository and keep its packages up to date."), 15, false);
    m_secondLabel = label(ZPLocalizedString("Your packages"), 18, true);
    m_secondDescription = label(ZPLocalizedString("Queue installs, removals and updates and confirm them in one go."), 15, false);
    m_thirdLabel = label(ZPLocalizedString("Your account"), 18, true);
    m_thirdDescription = label(ZPLocalizedString("Sign in to keep your wishlist and followed developers everywhere."), 15, false);
    m_continueButton = filledButton(ZPLocalizedString("Continue"));
    std::weak_ptr<ViewController> weak = weak_from_this();
    m_continueButton->addTarget(ControlEvent::TouchUpInside, weakCall(this, &welcomeScreenViewController::continueAction));
    root->addSubview(m_continueButton);
    root->layoutHandler = [this, weak] {
        if (!weak.lock())
            return;
        // The stack runs from 40 down to 130 above the bottom, leaving a 40 gap over the button:
        // at a height of 600 it covers 40 to 470 and the button 510 to 560.
        const Rect bounds = view()->bounds();
        const double width = std::max(0.0, std::min(440.0, bounds.width - 40));
        const double x = (bounds.width - width) / 2;
        m_stackView->setFrame({ x, 40, width, std::max(0.0, bounds.height - 170) });
        m_continueButton->setFrame({ x, bounds.height - 90, width, 50 });
    };
}

void welcomeScreenViewController::continueAction()
{
    dismissViewControllerAnimated(true);
}

void welcomeScreenViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    if (!palette || !m_stackView)
        return;
    view()->setBackgroundColor(palette->backgroundColor());
    // The second title and its paragraph take the two colours the other way round.
    for (const auto& primary : { m_whatsNewLabel, m_firstLabel, m_secondDescription, m_thirdLabel })
        primary->setTextColor(palette->primaryTextColor());
    for (const auto& secondary : { m_firstDescription, m_secondLabel, m_thirdDescription })
        secondary->setTextColor(palette->secondaryTextColor());
}

} // namespace tessaline

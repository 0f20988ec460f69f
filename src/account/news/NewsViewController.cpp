/*
 * Lists the news and fetches it anew each time the screen is about to appear. Every showing
 * empties the list and starts a numbered fetch; its answer is brought to the main thread, where it
 * fills the table, shows the words for an empty list or puts up an error card. The table reads its
 * rows straight from m_newsArray, so a change to that array is followed by a reload. Choosing a
 * row presents the details screen with its own copy of the message.
 */
#include "account/news/NewsViewController.h"
#include "framework/callbacks/WeakCall.h"
#include "kit/ZPNavigator.h"

#include "account/news/NewsCell.h"
#include "account/news/NewsDetailsViewController.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/Strings.h"
#include "platform/ui/Bars.h"

namespace tessaline {

namespace {
const char* kCell = "cell";
} // namespace

NewsViewController::NewsViewController() = default;
NewsViewController::~NewsViewController() = default;

void NewsViewController::loadView()
{
    ZPPalettedViewController::loadView();
    m_tasksProgressBar = std::make_shared<ui::ProgressView>();
    m_newsTableView = std::make_shared<ui::TableView>(ui::TableViewStyle::Plain);
    view()->addSubview(m_newsTableView);
    view()->addSubview(m_tasksProgressBar);
    // Said in words once an answer brought no news, so the screen is never a blank page.
    m_noNewsLbl = std::make_shared<ui::Label>();
    m_noNewsLbl->setText(ZPLocalizedString("No News"));
    m_noNewsLbl->setFont(ui::Font::systemFontOfSize(17));
    m_noNewsLbl->setTextAlignment(ui::TextAlignment::Center);
    m_noNewsLbl->setNumberOfLines(0);
    m_noNewsLbl->setHidden(true);
    view()->addSubview(m_noNewsLbl);
    std::weak_ptr<NewsViewController> weak = std::static_pointer_cast<NewsViewController>(shared_from_this());
    // The view would otherwise keep its own screen alive through the handler, hence the weak
    // pointer. The words are centred in a box 60 high: in a view 600 high it starts at 270, and in
    // one under 60 it stays at the top.
    view()->layoutHandler = weakly(weak, [](NewsViewController& screen) {
        const ui::Rect bounds = screen.view()->bounds();
        screen.m_newsTableView->setFrame(bounds);
        screen.m_tasksProgressBar->setFrame({ 0, 0, bounds.width, 2 });
        screen.m_noNewsLbl->setFrame({ 20, std::max(0.0, bounds.height / 2 - 30), std::max(0.0, bounds.width - 40), 60 });
    });
}

void NewsViewController::viewDidLoad()
{
    ZPPalettedViewController::viewDidLoad();
    m_tasksProgressBar->setHidden(true);
    setTitle(ZPLocalizedString("News"));
    auto self = std::static_pointer_cast<NewsViewController>(shared_from_this());
    m_newsTableView->dataSource = std::static_pointer_cast<ui::TableViewDataSource>(self);
    m_newsTableView->delegate = std::static_pointer_cast<ui::TableViewDelegate>(self);
    // The factory is registered under the same identifier that cellForRowAtIndexPath asks for; the
    // two must stay in step for cells to be reused.
    m_newsTableView->registerCell(kCell, [](const std::string& identifier) { return std::make_shared<NewsCell>(identifier); });
    // Looking at the news is what the number on the launcher icon asks for.
    if (auto navigator = ZPNavigator::shared())
        navigator->setBadgeNumber(0);
}

void NewsViewController::viewWillAppear(bool animated)
{
    ZPPalettedViewController::viewWillAppear(animated);
    if (auto navigation = navigationController())
        navigation->setNavigationBarHidden(false, animated);
    // The old rows go before the new fetch starts, and the reload keeps the table's row count
    // equal to the array's. The words are hidden too, since an unanswered fetch does not yet mean
    // there is no news.
    m_newsArray.clear();
    m_noNewsLbl->setHidden(true);
    m_newsTableView->reloadData();
    m_newsTableView->setBackgroundColor(ui::Color::clearColor());
    m_newsTableView->separatorColor = ui::Color::clearColor();
    m_newsTableView->setFrame(view()->bounds());
    fetchNews();
}

void NewsViewController::viewWillDisappear(bool animated)
{
    ZPPalettedViewController::viewWillDisappear(animated);
    // Pushed from a screen that shows no bar, the bar goes again with this screen. A screen
    // presented over this one leaves the bar where it is.
    if (presentedViewController())
        return;
    auto navigation = navigationController();
    // With a stack of another screen and then this one, the bar is hidden on leaving. When this
    // screen is itself the bottom of the stack, the bar stays. The empty check has to come first,
    // as front() needs an element.
    if (navigation && !navigation->viewControllers().empty() && navigation->viewControllers().front().get() != this)
        navigation->setNavigationBarHidden(true, animated);
}

void NewsViewController::fetchNews()
{
    m_loaded = false;
    // The first showing's fetch is number 1 and the next one's 2. Should answer 1 come in after
    // that, it no longer matches m_fetch and is dropped.
    const std::uint64_t fetch = ++m_fetch;
    std::weak_ptr<NewsViewController> weak = std::static_pointer_cast<NewsViewController>(shared_from_this());
    ZPNewsRetrieval::instance().fetchNewsWithCompletionHandler([weak, fetch](std::optional<std::string> result) {
        // The handler may run on another thread, while the array and the views belong to the main
        // one. The answer is copied into the task because the handler can return before the task
        // runs. A missing answer becomes an empty string, which is not "Success" and so ends as an
        // error.
        performOnMainThread(weakly(weak, [fetch, result = result.value_or("")](NewsViewController& screen) {
            screen.fetchAnswered(fetch, result);
        }));
    });
}

void NewsViewController::fetchAnswered(std::uint64_t fetch, const std::string& result)
{
    // An earlier showing's answer arriving late must neither add to nor replace this one's.
    if (fetch != m_fetch)
        return;
    // Set for a failure as well: it says that the fetch was answered, not that there is news.
    m_loaded = true;
    if (result == "Success") {
        // The answer carries only a status; the messages themselves are read from the shared
        // retrieval object. They are copied, so the rows do not shift if that object's list
        // changes later.
        m_newsArray = ZPNewsRetrieval::instance().news();
        m_newsTableView->reloadData();
        m_noNewsLbl->setHidden(!m_newsArray.empty());
        return;
    }
    // On failure the list stays empty, as viewWillAppear left it, and the words for no news stay
    // hidden: the card tells of the error instead.
    m_errorCard = ErrorViewController::make();
    m_errorCard->setDelegate(std::static_pointer_cast<NewsViewController>(shared_from_this()));
    m_errorCard->showWithTitle(ZPLocalizedString("News Retrieval"),
        stringWithFormatArguments(ZPLocalizedString("There was an error during the news retrieval: %@"), { result }), 1, ZPLocalizedString("OK"),
        "", ZPErrorSelector());
    m_errorCard->setModalPresentationStyle(ui::ModalPresentationStyle::OverFullScreen);
    presentViewController(m_errorCard, true);
}

std::shared_ptr<ui::TableViewCell> NewsViewController::cellForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    auto cell = std::dynamic_pointer_cast<NewsCell>(table.dequeueReusableCellWithIdentifier(kCell));
    // Also covers a cell of another type under this identifier, for which the cast gives null.
    if (!cell)
        cell = std::make_shared<NewsCell>(kCell);
    // A negative row turns into a huge unsigned number, so the one comparison below catches it
    // along with rows past the end. The table still gets a cell, not null.
    const std::size_t row = std::size_t(indexPath.row);
    if (row >= m_newsArray.size())
        return cell;
    const ZPNews& item = m_newsArray[row];
    cell->setBackgroundColor(ui::Color::clearColor());
    cell->newsTitleLbl()->setText(item.title);
    cell->newsAuthorLbl()->setText(stringWithFormatArguments(ZPLocalizedString("by %@"), { item.author }));
    cell->newsDateLbl()->setText(item.date);
    cell->newsContentLbl()->setText(item.content);
    // Set at each filling, because a reused cell still has the colours of the palette it was last
    // filled under.
    if (auto palette = this->palette()) {
        cell->newsTitleLbl()->setTextColor(palette->primaryTextColor());
        for (const auto& label : { cell->newsAuthorLbl(), cell->newsDateLbl(), cell->newsContentLbl() })
            label->setTextColor(palette->secondaryTextColor());
    }
    // The last row has no divider: with 3 messages, row 2 hides it. The call is made for the other
    // rows too, to bring the divider back on a cell that was last before.
    cell->separator()->setHidden(row + 1 == m_newsArray.size());
    // A reused cell may keep its size while its text changes, and the text label's height depends
    // on that text.
    cell->setNeedsLayout();
    return cell;
}

void NewsViewController::didSelectRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    table.deselectRowAtIndexPath(indexPath, true);
    const std::size_t row = std::size_t(indexPath.row);
    if (row >= m_newsArray.size())
        return;
    auto details = std::make_shared<NewsDetailsViewController>();
    // The details screen copies the message, so emptying the list at the next showing does not
    // touch it. It is set before presenting because the screen reads it as it appears.
    details->setNews(m_newsArray[row]);
    presentViewController(details, true);
}

void NewsViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    // The palette can arrive before loadView has made the label and the table, so both are
    // checked.
    if (m_noNewsLbl && palette)
        m_noNewsLbl->setTextColor(palette->primaryTextColor());
    ZPPalettedViewController::paletteDidChange(palette);
    if (palette)
        view()->setBackgroundColor(palette->backgroundColor());
    // Row colours are given out in cellForRowAtIndexPath, so the visible rows take the new palette
    // through a reload.
    if (m_newsTableView)
        m_newsTableView->reloadData();
}

} // namespace tessaline

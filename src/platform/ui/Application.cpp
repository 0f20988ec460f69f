#include "platform/ui/Application.h"

#include "platform/Dispatch.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"

#include "platform/ui/ViewWidget.h"

#include <QApplication>
#include <QByteArray>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QEvent>
#include <QWindowStateChangeEvent>
#include <QIcon>
#include <QPalette>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

namespace tessaline::ui {

namespace {

// Runs the main queue on Qt's event loop: work arriving from any thread posts one queued call
// that drains the queue on the GUI thread; a single-shot timer wakes the loop for the earliest
// delayed block.
class MainQueuePump final : public QObject {
public:
    MainQueuePump()
    {
        m_deadline.setSingleShot(true);
        m_deadline.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_deadline, &QTimer::timeout, this, [this] { drainNow(); });
    }

    void wake()
    {
        if (m_posted.exchange(true))
            return;
        QMetaObject::invokeMethod(this, [this] { drainNow(); }, Qt::QueuedConnection);
    }

    void drainNow()
    {
        m_posted.store(false);
        Dispatch::main().drain();
        arm();
    }

private:
    void arm()
    {
        const auto deadline = Dispatch::main().nextDeadline();
        if (!deadline) {
            m_deadline.stop();
            return;
        }
        using namespace std::chrono;
        const auto wait = duration_cast<milliseconds>(*deadline - steady_clock::now()).count();
        m_deadline.start(int(std::max<long long>(0, wait + (wait >= 0 ? 1 : 0))));
    }

    std::atomic<bool> m_posted { false };
    QTimer m_deadline;
};

// Shared with the wake-up handler so that a wake-up from another thread after the pump is
// gone finds nothing to call.
struct PumpHandle {
    std::mutex mutex;
    QPointer<MainQueuePump> pump;
};

std::shared_ptr<PumpHandle>& pumpHandle()
{
    static auto handle = std::make_shared<PumpHandle>();
    return handle;
}

void keyWindowStateChanged(QObject* watched, const QWindowStateChangeEvent& event);

// Follows the platform's own signals: application state and appearance changes, and the
// application window going to and coming back from the desktop's task bar.
class PlatformObserver final : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == qApp && (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::ThemeChange))
            QTimer::singleShot(0, this, [] { systemAppearanceDidChange(); });
        if (event->type() == QEvent::WindowStateChange)
            keyWindowStateChanged(watched, static_cast<const QWindowStateChangeEvent&>(*event));
        return QObject::eventFilter(watched, event);
    }
};

Application* g_application = nullptr;
std::weak_ptr<Window> g_keyWindow;

// A desktop's window managers never hide the application as a phone's home screen does (Qt
// reports no hidden state on them): the application window minimised is the application in
// the background, and the window restored brings it back to the foreground, before it becomes
// active again. Another window taking the keyboard only makes the application inactive.
void keyWindowStateChanged(QObject* watched, const QWindowStateChangeEvent& event)
{
    auto window = g_keyWindow.lock();
    if (!g_application || !window || !window->rootView() || watched != window->rootView()->widget())
        return;
    if (window->rootView()->widget()->isMinimized())
        g_application->enterBackground();
    else if (event.oldState() & Qt::WindowMinimized)
        g_application->enterForeground();
}

// SIGTERM and SIGINT end the application through its termination path (the delegate's
// applicationWillTerminate) rather than killing it between two writes: the handler only writes
// one byte into a socket that the event loop watches.
int g_signalSocket[2] = { -1, -1 };

void signalHandler(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(g_signalSocket[0], &byte, 1);
}

void installTerminationSignals()
{
    if (g_signalSocket[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalSocket) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_signalSocket[1], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
        char byte = 0;
        [[maybe_unused]] const auto got = ::read(g_signalSocket[1], &byte, 1);
        ZPLog("%s", "Ending on a termination signal");
        QCoreApplication::exit(0);
    });
    struct sigaction action {};
    action.sa_handler = signalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

} // namespace

// MARK: - Application

Application::Application(int argc, char** argv)
{
    if (!QCoreApplication::instance()) {
        // Qt keeps references to both for the life of the application.
        static int storedArgc = 0;
        static std::vector<std::string> storage;
        static std::vector<char*> storedArgv;
        for (int index = 0; index < argc; ++index)
            storage.emplace_back(argv[index]);
        if (storage.empty())
            storage.emplace_back("tessaline");
        for (auto& argument : storage)
            storedArgv.push_back(argument.data());
        storedArgv.push_back(nullptr);
        storedArgc = int(storage.size());
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        new QApplication(storedArgc, storedArgv.data());
    }
    QApplication::setApplicationName("Tessaline");
    integrateMainQueue();
    auto* observer = new PlatformObserver();
    observer->setParent(qApp);
    qApp->installEventFilter(observer);
    QObject::connect(qApp, &QGuiApplication::applicationStateChanged, qApp, [this](Qt::ApplicationState state) {
        switch (state) {
        case Qt::ApplicationActive:
            becomeActive();
            break;
        case Qt::ApplicationInactive:
            resignActive();
            break;
        case Qt::ApplicationHidden:
        case Qt::ApplicationSuspended:
            enterBackground();
            break;
        }
    });
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp, [this] { terminate(); });
}

Application& Application::shared(int argc, char** argv)
{
    if (!g_application)
        g_application = new Application(argc, argv);
    return *g_application;
}

bool Application::exists()
{
    return g_application != nullptr;
}

void Application::integrateMainQueue()
{
    auto handle = pumpHandle();
    {
        std::lock_guard lock(handle->mutex);
        if (!handle->pump)
            handle->pump = new MainQueuePump();
        handle->pump->setParent(qApp);
    }
    Dispatch::main().setWakeupHandler([handle] {
        std::lock_guard lock(handle->mutex);
        if (handle->pump)
            handle->pump->wake();
    });
}

namespace {

// Watches every paint until one of a widget in the window (its widgets are made and unmade as
// screens come and go, so the window's own top-level widget is what they are matched by), then
// calls its block once the loop has finished that frame; or when the wait ran out first.
class FirstFrameWatcher final : public QObject {
public:
    FirstFrameWatcher(QWidget* top, double waitSeconds, std::function<void()> block)
        : m_top(top)
        , m_block(std::move(block))
    {
        qApp->installEventFilter(this);
        QTimer::singleShot(int(waitSeconds * 1000), this, [this] { finish(); });
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !m_painted && watched->isWidgetType() && m_top && static_cast<QWidget*>(watched)->window() == m_top) {
            m_painted = true;
            qApp->removeEventFilter(this);
            // The paint of a frame runs to its end before the loop takes its next event.
            QTimer::singleShot(0, this, [this] { finish(); });
        }
        return false;
    }

private:
    void finish()
    {
        if (!m_block)
            return;
        qApp->removeEventFilter(this);
        auto block = std::move(m_block);
        m_block = nullptr;
        deleteLater();
        block();
    }
    QPointer<QWidget> m_top;
    std::function<void()> m_block;
    bool m_painted = false;
};

} // namespace

void Application::afterFirstFrame(const Window& window, double waitSeconds, std::function<void()> block)
{
    QWidget* top = window.rootView() ? window.rootView()->widget() : nullptr;
    new FirstFrameWatcher(top ? top->window() : nullptr, waitSeconds, std::move(block));
}

int Application::run(int argc, char** argv, std::shared_ptr<ApplicationDelegate> delegate)
{
    auto& application = shared(argc, argv);
    application.launch(std::move(delegate));
    installTerminationSignals();
    Dispatch::main().async([&application] {
        if (!application.m_active)
            application.becomeActive();
    });
    const int status = QApplication::exec();
    return status;
}

void Application::launch(std::shared_ptr<ApplicationDelegate> delegate)
{
    m_delegate = delegate;
    if (delegate)
        delegate->m_firstFrameFollows = true;
    if (delegate && !delegate->didFinishLaunching())
        ZPLog("The application delegate did not finish launching");
    if (delegate && delegate->window)
        delegate->window->makeKeyAndVisible();
    if (delegate) {
        std::weak_ptr<ApplicationDelegate> weak = delegate;
        auto shown = [weak] {
            if (auto self = weak.lock())
                self->didShowFirstFrame();
        };
        if (delegate->window)
            afterFirstFrame(*delegate->window, ApplicationDelegate::kFirstFrameWait, std::move(shown));
        else
            Dispatch::main().async(std::move(shown));
    }
}

bool Application::systemAppearanceIsLight() const
{
    if (m_lightOverride)
        return *m_lightOverride;
    const QColor window = QGuiApplication::palette().color(QPalette::Window);
    return window.lightness() >= 128;
}

void Application::setSystemAppearanceLight(std::optional<bool> light)
{
    m_lightOverride = light;
    systemAppearanceDidChange();
}

void Application::becomeActive()
{
    if (m_active)
        return;
    if (m_background)
        enterForeground();
    m_active = true;
    if (m_delegate)
        m_delegate->applicationDidBecomeActive();
    NotificationCenter::defaultCenter().post(UIApplicationDidBecomeActiveNotification);
}

void Application::resignActive()
{
    if (!m_active)
        return;
    m_active = false;
    if (m_delegate)
        m_delegate->applicationWillResignActive();
    NotificationCenter::defaultCenter().post(UIApplicationWillResignActiveNotification);
}

void Application::enterBackground()
{
    resignActive();
    if (m_background)
        return;
    m_background = true;
    if (m_delegate)
        m_delegate->applicationDidEnterBackground();
    NotificationCenter::defaultCenter().post(UIApplicationDidEnterBackgroundNotification);
}

void Application::enterForeground()
{
    if (!m_background)
        return;
    m_background = false;
    if (m_delegate)
        m_delegate->applicationWillEnterForeground();
    NotificationCenter::defaultCenter().post(UIApplicationWillEnterForegroundNotification);
}

void Application::terminate()
{
    static bool terminated = false;
    if (terminated)
        return;
    terminated = true;
    if (m_delegate)
        m_delegate->applicationWillTerminate();
    NotificationCenter::defaultCenter().post(UIApplicationWillTerminateNotification);
}

bool Application::runUntil(const std::function<bool()>& done, double timeoutSeconds)
{
    QElapsedTimer elapsed;
    elapsed.start();
    QTimer tick; // keeps WaitForMoreEvents from sleeping past a check
    tick.start(2);
    while (true) {
        if (done && done())
            return true;
        if (double(elapsed.elapsed()) / 1000.0 >= timeoutSeconds)
            return done ? done() : true;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

void Application::runFor(double seconds)
{
    runUntil(nullptr, seconds);
    // Whatever fell due within the time runs before it ends, also when the process was not
    // scheduled as the time ran out (a busy machine): a timer due at 0.3 s has fired after a
    // run of 0.4 s, as it would have for a person.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void Application::quit(int status)
{
    QCoreApplication::exit(status);
}

void systemAppearanceDidChange()
{
    if (auto window = Window::keyWindow()) {
        if (auto root = window->rootViewController())
            root->propagateTraitChange();
    }
}

// MARK: - Window

struct Window::FocusStack {
    std::vector<QPointer<QWidget>> widgets;
};

// The window's root view: keys that no screen took arrive here.
class WindowRootView final : public View {
public:
    explicit WindowRootView(Rect frame) : View(frame) { }
    std::weak_ptr<Window> window;
    bool keyPressed(const KeyPress& key) override
    {
        auto shown = window.lock();
        return shown && shown->handleKeyPress(key);
    }
};

// Remembers the geometry when the person closes the window.
class Window::CloseWatcher final : public QObject {
public:
    explicit CloseWatcher(Window& window) : m_window(window) { }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Close) {
            if (m_window.closeHandler && !m_window.closeHandler()) {
                event->ignore();
                return true;
            }
            m_window.saveGeometry();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    Window& m_window;
};

Window::Window(Rect frame)
    : m_rootView(std::make_shared<WindowRootView>(frame))
{
    m_rootView->setBackgroundColor(Color::blackColor());
    m_rootView->widget()->setWindowTitle("Tessaline");
    m_rootView->widget()->resize(int(frame.width), int(frame.height));
    m_rootView->layoutHandler = [this] { layout(); };
    m_closeWatcher = new CloseWatcher(*this);
    m_rootView->widget()->installEventFilter(m_closeWatcher);
    // The strip a phone's status bar covers stays, drawn by the screens' bars; a desktop has
    // no clock or battery to show in it.
    m_statusBar = std::make_shared<Label>();
    m_statusBar->setFont(Font::boldSystemFontOfSize(15));
    m_statusBar->setTextAlignment(TextAlignment::Center);
    m_statusBar->setHidden(true);
    m_rootView->addSubview(m_statusBar);
    layout();
}

void Window::updateStatusBar()
{
    auto top = topPresentedViewController();
    m_statusBarStyle = top ? top->preferredStatusBarStyle() : StatusBarStyle::Default;
    m_statusBar->setTextColor(m_statusBarStyle == StatusBarStyle::LightContent ? Color::whiteColor() : Color::blackColor());
    m_rootView->bringSubviewToFront(m_statusBar);
}

Window::~Window()
{
    m_rootView->layoutHandler = nullptr;
    m_rootView->widget()->removeEventFilter(m_closeWatcher);
    delete m_closeWatcher;
    m_rootView->widget()->hide();
}

Rect Window::frame() const
{
    const QRect geometry = m_rootView->widget()->geometry();
    if (m_rootView->widget()->isWindow() && m_rootView->widget()->isVisible())
        return { double(geometry.x()), double(geometry.y()), double(geometry.width()), double(geometry.height()) };
    return m_rootView->frame();
}

void Window::setFrame(Rect frame)
{
    m_rootView->setFrame(frame);
    m_rootView->widget()->setGeometry(int(frame.x), int(frame.y), int(frame.width), int(frame.height));
}

void Window::setTitle(const std::string& title)
{
    m_rootView->widget()->setWindowTitle(QString::fromStdString(title));
}

void Window::setIcon(const Image& icon)
{
    if (const QImage* image = icon.qimage())
        m_rootView->widget()->setWindowIcon(QIcon(QPixmap::fromImage(*image)));
}

void Window::setMinimumSize(Size size)
{
    m_rootView->widget()->setMinimumSize(int(size.width), int(size.height));
}

Size Window::minimumSize() const
{
    const QSize size = m_rootView->widget()->minimumSize();
    return { double(size.width()), double(size.height()) };
}

void Window::restoreGeometry(const std::string& file)
{
    m_geometryFile = file;
    QWidget* widget = m_rootView->widget();
    setMinimumSize({ kMinimumWidth, kMinimumHeight });
    // A stored geometry is a few dozen bytes; anything larger is not ours. The file lies in the
    // device root: FileSystem reads it without following a link out of the root.
    const auto stored = FileSystem::readFile(file, 4095);
    if (stored && stored->size() < 4096) {
        const QByteArray saved = QByteArray::fromBase64(QByteArray::fromStdString(*stored).trimmed());
        if (!saved.isEmpty() && widget->restoreGeometry(saved))
            return;
    }
    QSize size { int(kDesktopWidth), int(kDesktopHeight) };
    QRect available(0, 0, size.width(), size.height());
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        available = screen->availableGeometry();
        size = size.boundedTo(available.size()).expandedTo(widget->minimumSize());
    }
    widget->resize(size);
    widget->move(available.x() + (available.width() - size.width()) / 2, available.y() + (available.height() - size.height()) / 2);
}

bool Window::saveGeometry() const
{
    if (m_geometryFile.empty())
        return false;
    const QByteArray text = m_rootView->widget()->saveGeometry().toBase64() + "\n";
    return !FileSystem::writeAtomically(m_geometryFile, std::string_view(text.constData(), size_t(text.size())));
}

void Window::raiseAndActivate()
{
    QWidget* widget = m_rootView->widget();
    if (widget->isMinimized())
        widget->showNormal();
    else if (!widget->isVisible())
        widget->show();
    widget->raise();
    widget->activateWindow();
}

void Window::setOverrideUserInterfaceStyle(UserInterfaceStyle style)
{
    if (style == m_overrideStyle)
        return;
    m_overrideStyle = style;
    QWidget* widget = m_rootView->widget();
    if (style == UserInterfaceStyle::Dark) {
        QPalette dark;
        dark.setColor(QPalette::Window, QColor(28, 28, 30));
        dark.setColor(QPalette::WindowText, Qt::white);
        dark.setColor(QPalette::Base, QColor(44, 44, 46));
        dark.setColor(QPalette::AlternateBase, QColor(58, 58, 60));
        dark.setColor(QPalette::Text, Qt::white);
        dark.setColor(QPalette::Button, QColor(58, 58, 60));
        dark.setColor(QPalette::ButtonText, Qt::white);
        dark.setColor(QPalette::PlaceholderText, QColor(142, 142, 147));
        dark.setColor(QPalette::Highlight, QColor(10, 132, 255));
        dark.setColor(QPalette::HighlightedText, Qt::white);
        widget->setPalette(dark);
    } else if (style == UserInterfaceStyle::Light) {
        QPalette light(QColor(242, 242, 247));
        light.setColor(QPalette::Base, Qt::white);
        light.setColor(QPalette::Text, Qt::black);
        light.setColor(QPalette::WindowText, Qt::black);
        widget->setPalette(light);
    } else {
        widget->setPalette(QPalette());
    }
    if (m_root)
        m_root->propagateTraitChange();
}

bool Window::handleKeyPress(const KeyPress& key)
{
    auto keep = shared_from_this();
    auto top = topPresentedViewController();
    if (key.key == KeyPress::Key::Escape && !key.control && !key.alt)
        return top && top != m_root && top->performCancelAction();
    // Back goes only through the top-most screen: never behind an alert or a sheet.
    if ((key.key == KeyPress::Key::Left && key.alt && !key.control) || (key.key == KeyPress::Key::Backspace && !key.control && !key.alt))
        return top && top->performBackAction();
    if (key.key == KeyPress::Key::Enter && !key.control && !key.alt) {
        if (top && top->performDefaultAction())
            return true;
    }
    // The screens from the top-most down, then the application's own commands.
    for (auto controller = top; controller; controller = controller->presentingViewController()) {
        if (controller->keyCommand(key))
            return true;
    }
    return keyCommandHandler && keyCommandHandler(key);
}

void Window::layout()
{
    const Rect bounds = m_rootView->bounds();
    if (m_root && m_root->isViewLoaded())
        m_root->view()->setFrame(bounds);
    // Every layer covers the window: a sheet inset from the top would leave a strip of the
    // screen beneath it showing, in that screen's colours, above the sheet's own bar.
    for (auto& layer : m_layers)
        layer.first->view()->setFrame(bounds);
    if (m_statusBar) {
        m_statusBar->setFrame({ 0, 14, 90, 20 });
        m_rootView->bringSubviewToFront(m_statusBar);
    }
}

void Window::setRootViewController(const std::shared_ptr<ViewController>& controller)
{
    auto old = m_root;
    if (old == controller)
        return;
    const bool shown = isVisible();
    // What the old root presents (and what waits to be presented on it) goes over to the new
    // root, so that it stays on screen and its own dismissal finds a presenter.
    std::shared_ptr<ViewController> carried;
    std::vector<ViewController::PendingPresentation> pending;
    if (old) {
        carried = old->m_presented;
        pending = std::move(old->m_pendingPresentations);
        old->m_pendingPresentations.clear();
        old->m_presented.reset();
    }
    if (carried && !controller) {
        // No root to carry them to: they go, their completions run.
        carried->m_presenting.reset();
        std::vector<std::shared_ptr<ViewController>> stack { carried };
        while (stack.back()->m_presented)
            stack.push_back(stack.back()->m_presented);
        for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
            (*it)->beginAppearanceTransition(false, false);
            removePresentationLayer(*it);
            (*it)->endAppearanceTransition();
            (*it)->m_presented.reset();
            (*it)->m_presenting.reset();
        }
        for (auto& request : pending)
            if (request.completion)
                request.completion();
        pending.clear();
        carried.reset();
    }
    const bool covered = carried && carried->modalPresentationStyle() == ModalPresentationStyle::FullScreen;
    if (old) {
        if (shown)
            old->beginAppearanceTransition(false, false);
        if (old->isViewLoaded())
            old->view()->removeFromSuperview();
        if (shown)
            old->endAppearanceTransition();
        old->m_window.reset();
    }
    m_root = controller;
    if (!controller)
        return;
    controller->m_window = weak_from_this();
    std::static_pointer_cast<WindowRootView>(m_rootView)->window = weak_from_this();
    updateLayerInteraction();
    if (carried) {
        controller->m_presented = carried;
        carried->m_presenting = controller;
    }
    controller->m_pendingPresentations = std::move(pending);
    m_rootView->insertSubviewAtIndex(controller->view(), 0);
    layout();
    updateStatusBar();
    if (shown && !covered) {
        controller->beginAppearanceTransition(true, false);
        controller->endAppearanceTransition();
    }
}

void Window::makeKeyAndVisible()
{
    g_keyWindow = weak_from_this();
    std::static_pointer_cast<WindowRootView>(m_rootView)->window = weak_from_this();
    if (isVisible())
        return;
    m_rootView->widget()->show();
    layout();
    if (m_root) {
        m_root->beginAppearanceTransition(true, false);
        m_root->endAppearanceTransition();
    }
}

bool Window::isVisible() const
{
    return m_rootView->widget()->isVisible();
}

std::shared_ptr<ViewController> Window::topPresentedViewController() const
{
    auto top = m_root;
    while (top && top->presentedViewController())
        top = top->presentedViewController();
    return top;
}

void Window::addPresentationLayer(const std::shared_ptr<ViewController>& controller, ModalPresentationStyle style)
{
    QPointer<QWidget> before(m_rootView->widget()->focusWidget());
    m_layers.emplace_back(controller, style);
    m_rootView->addSubview(controller->view());
    layout();
    updateStatusBar();
    // The keyboard moves to the new layer: Enter, Space and Tab must not reach what lies
    // beneath it, which stays out of reach until the layer goes. A field of the layer that
    // took the keyboard as it appeared keeps it.
    QWidget* layer = controller->view()->widget();
    if (!m_focusBeforeLayers)
        m_focusBeforeLayers = std::make_shared<FocusStack>();
    m_focusBeforeLayers->widgets.push_back(before);
    updateLayerInteraction();
    // The window's own focus widget, not the application's: while this window is not the
    // active one the application's is elsewhere (or none), yet the field that took the
    // keyboard here gets it back when the window is activated.
    QWidget* focused = layer->window()->focusWidget();
    if (!focused || !layer->isAncestorOf(focused))
        layer->setFocus(Qt::ActiveWindowFocusReason);
}

void Window::updateLayerInteraction()
{
    const bool layered = !m_layers.empty();
    if (m_root && m_root->isViewLoaded())
        m_root->view()->widget()->setEnabled(!layered);
    for (size_t index = 0; index < m_layers.size(); ++index)
        m_layers[index].first->view()->widget()->setEnabled(index + 1 == m_layers.size());
}

void Window::removePresentationLayer(const std::shared_ptr<ViewController>& controller)
{
    m_layers.erase(std::remove_if(m_layers.begin(), m_layers.end(), [&](const auto& layer) { return layer.first == controller; }), m_layers.end());
    if (controller->isViewLoaded() && controller->view()->superview() == m_rootView) {
        controller->view()->removeFromSuperview();
        controller->view()->widget()->setEnabled(true);
    }
    updateLayerInteraction();
    // The keyboard goes back to where it was before the layer came.
    if (m_focusBeforeLayers && !m_focusBeforeLayers->widgets.empty()) {
        QPointer<QWidget> before = m_focusBeforeLayers->widgets.back();
        m_focusBeforeLayers->widgets.pop_back();
        if (before && before->isEnabled() && before->isVisible())
            before->setFocus(Qt::ActiveWindowFocusReason);
    }
    updateStatusBar();
}

std::shared_ptr<Window> Window::keyWindow()
{
    return g_keyWindow.lock();
}

} // namespace tessaline::ui

#include "platform/ui/Application.h"

#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QPalette>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>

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

// Follows the platform's own signals: application state and appearance changes.
class PlatformObserver final : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == qApp && (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::ThemeChange))
            QTimer::singleShot(0, this, [] { systemAppearanceDidChange(); });
        return QObject::eventFilter(watched, event);
    }
};

Application* g_application = nullptr;
std::weak_ptr<Window> g_keyWindow;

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

int Application::run(int argc, char** argv, std::shared_ptr<ApplicationDelegate> delegate)
{
    auto& application = shared(argc, argv);
    application.m_delegate = delegate;
    if (delegate && !delegate->didFinishLaunching())
        ZPLog("The application delegate did not finish launching");
    if (delegate && delegate->window)
        delegate->window->makeKeyAndVisible();
    Dispatch::main().async([&application] {
        if (!application.m_active)
            application.becomeActive();
    });
    const int status = QApplication::exec();
    return status;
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

Window::Window(Rect frame)
    : m_rootView(std::make_shared<View>(frame))
{
    m_rootView->setBackgroundColor(Color::blackColor());
    m_rootView->widget()->setWindowTitle("Tessaline");
    m_rootView->widget()->resize(int(frame.width), int(frame.height));
    m_rootView->layoutHandler = [this] { layout(); };
    m_statusBar = std::make_shared<Label>();
    m_statusBar->setText("9:41");
    m_statusBar->setFont(Font::boldSystemFontOfSize(15));
    m_statusBar->setTextAlignment(TextAlignment::Center);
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
    m_rootView->widget()->hide();
}

Rect Window::frame() const
{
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

void Window::layout()
{
    const Rect bounds = m_rootView->bounds();
    if (m_root && m_root->isViewLoaded())
        m_root->view()->setFrame(bounds);
    for (auto& [controller, style] : m_layers) {
        if (style == ModalPresentationStyle::FullScreen || style == ModalPresentationStyle::OverFullScreen)
            controller->view()->setFrame(bounds);
        else
            controller->view()->setFrame({ 0, kStatusBarHeight + 10, bounds.width, bounds.height - kStatusBarHeight - 10 });
    }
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
    m_rootView->insertSubviewAtIndex(controller->view(), 0);
    layout();
    updateStatusBar();
    if (shown) {
        controller->beginAppearanceTransition(true, false);
        controller->endAppearanceTransition();
    }
}

void Window::makeKeyAndVisible()
{
    g_keyWindow = weak_from_this();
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
    m_layers.emplace_back(controller, style);
    m_rootView->addSubview(controller->view());
    layout();
    updateStatusBar();
}

void Window::removePresentationLayer(const std::shared_ptr<ViewController>& controller)
{
    m_layers.erase(std::remove_if(m_layers.begin(), m_layers.end(), [&](const auto& layer) { return layer.first == controller; }), m_layers.end());
    if (controller->isViewLoaded() && controller->view()->superview() == m_rootView)
        controller->view()->removeFromSuperview();
    updateStatusBar();
}

std::shared_ptr<Window> Window::keyWindow()
{
    return g_keyWindow.lock();
}

} // namespace tessaline::ui

#pragma once
// The application object: Qt's application with the main queue running on its event loop,
// the window, the application's life-cycle notifications and the system's light or dark
// appearance.

#include "platform/ui/ViewController.h"

#include <functional>
#include <memory>
#include <string>

namespace tessaline::ui {

inline constexpr const char* UIApplicationDidBecomeActiveNotification = "UIApplicationDidBecomeActiveNotification";
inline constexpr const char* UIApplicationWillResignActiveNotification = "UIApplicationWillResignActiveNotification";
inline constexpr const char* UIApplicationWillEnterForegroundNotification = "UIApplicationWillEnterForegroundNotification";
inline constexpr const char* UIApplicationDidEnterBackgroundNotification = "UIApplicationDidEnterBackgroundNotification";
inline constexpr const char* UIApplicationWillTerminateNotification = "UIApplicationWillTerminateNotification";

class Window : public std::enable_shared_from_this<Window> {
public:
    // Screens are laid out for this size before they reach a window.
    static constexpr double kDefaultWidth = 390;
    static constexpr double kDefaultHeight = 844;
    // The application's window on a desktop, and the smallest size at which no text overlaps.
    static constexpr double kDesktopWidth = 1000;
    static constexpr double kDesktopHeight = 720;
    static constexpr double kMinimumWidth = 520;
    static constexpr double kMinimumHeight = 560;
    // The top strip that a phone's status bar covers. A desktop window has none: navigation
    // bars start at the window's top.
    static constexpr double kStatusBarHeight = 0;

    explicit Window(Rect frame = { 0, 0, kDefaultWidth, kDefaultHeight });
    ~Window();
    Rect frame() const;
    // Moves and resizes the window (the program's own request; the user's moves never come back
    // through here).
    void setFrame(Rect frame);
    void setTitle(const std::string& title);
    // The window's icon in the title bar and the task switcher.
    void setIcon(const Image& icon);
    void setMinimumSize(Size size);
    Size minimumSize() const;

    // Desktop placement: the size and position the user last left, read from `file`, else the
    // desktop size centred on the screen. The window remembers where it is put in that file
    // when it closes or the application ends (saveGeometry).
    void restoreGeometry(const std::string& file);
    bool saveGeometry() const;
    // Raises the shown window and gives it the keyboard (a second start asks for it).
    void raiseAndActivate();

    // The window's light or dark appearance whatever the system's: every screen in it, the
    // presented ones and alerts included, and the platform's own widgets (fields, scroll bars)
    // follow it. Unspecified follows the system.
    UserInterfaceStyle overrideUserInterfaceStyle() const { return m_overrideStyle; }
    void setOverrideUserInterfaceStyle(UserInterfaceStyle style);

    // Keys the shown screens do not take: the application's own commands (Ctrl+R, Ctrl+Q...).
    // Answer true when the key was used.
    std::function<bool(const KeyPress&)> keyCommandHandler;
    // Asked when the person closes the window (its title bar's close button, the desktop's
    // close): answer false to keep it open, as while the application asks a question first.
    std::function<bool()> closeHandler;
    // Offers a key to the window as a person's key press would reach it: the top-most
    // presented screen first (Escape cancels it, Enter takes its default button), then the
    // screens below it, then keyCommandHandler. True when something used it.
    bool handleKeyPress(const KeyPress& key);

    std::shared_ptr<ViewController> rootViewController() const { return m_root; }
    void setRootViewController(const std::shared_ptr<ViewController>& controller);
    // Shows the window; the root controller appears.
    void makeKeyAndVisible();
    bool isVisible() const;
    std::shared_ptr<View> rootView() const { return m_rootView; }
    // The top-most controller: the last presented one, else the root.
    std::shared_ptr<ViewController> topPresentedViewController() const;

    // Modal layers (used by presentation).
    void addPresentationLayer(const std::shared_ptr<ViewController>& controller, ModalPresentationStyle style);
    void removePresentationLayer(const std::shared_ptr<ViewController>& controller);

    static std::shared_ptr<Window> keyWindow();

    // The status bar drawn over the top strip, in the style of the top-most controller.
    void updateStatusBar();
    StatusBarStyle statusBarStyle() const { return m_statusBarStyle; }
    std::shared_ptr<Label> statusBarLabel() const { return m_statusBar; }

private:
    void layout();
    // Only the top-most layer (or the root when none is presented) takes clicks and keys.
    void updateLayerInteraction();
    // Where the keyboard was before each layer came (Qt's pointers, kept in the source file).
    struct FocusStack;
    std::shared_ptr<FocusStack> m_focusBeforeLayers;
    class CloseWatcher;
    CloseWatcher* m_closeWatcher = nullptr;
    std::string m_geometryFile;
    UserInterfaceStyle m_overrideStyle = UserInterfaceStyle::Unspecified;
    std::shared_ptr<Label> m_statusBar;
    StatusBarStyle m_statusBarStyle = StatusBarStyle::Default;
    std::shared_ptr<View> m_rootView; // the top-level widget's view
    std::shared_ptr<ViewController> m_root;
    std::vector<std::pair<std::shared_ptr<ViewController>, ModalPresentationStyle>> m_layers;
};

class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual bool didFinishLaunching() { return true; }
    // Called once by the application's loop (Application::run) when the window's first frame is
    // painted, or after kFirstFrameWait when no frame came by then (a window started minimised or
    // on no screen): what the first frame does not need waits for it. firstFrameFollows() tells
    // didFinishLaunching that this call will come; a delegate launched otherwise (a test) gets none.
    virtual void didShowFirstFrame() { }
    bool firstFrameFollows() const { return m_firstFrameFollows; }
    static constexpr double kFirstFrameWait = 1.0;
    virtual void applicationDidBecomeActive() { }
    virtual void applicationWillResignActive() { }
    virtual void applicationWillEnterForeground() { }
    virtual void applicationDidEnterBackground() { }
    virtual void applicationWillTerminate() { }
    std::shared_ptr<Window> window;

private:
    friend class Application;
    bool m_firstFrameFollows = false;
};

class Application {
public:
    // The one application; creates Qt's application on first use (argc/argv are kept).
    static Application& shared(int argc = 0, char** argv = nullptr);
    static bool exists();

    // Runs the application loop with the delegate: launches it, shows its window, tells it when
    // the window's first frame is painted (didShowFirstFrame) and returns the loop's exit status.
    static int run(int argc, char** argv, std::shared_ptr<ApplicationDelegate> delegate);
    // What run does before the loop: launches the delegate, shows its window and arranges that
    // it hears of the first frame.
    void launch(std::shared_ptr<ApplicationDelegate> delegate);
    // Calls `block` once on the main thread, just after the first frame of `window` is painted
    // (the frame handed to the window system), or after `waitSeconds` when none was by then.
    static void afterFirstFrame(const Window& window, double waitSeconds, std::function<void()> block);
    std::shared_ptr<ApplicationDelegate> delegate() const { return m_delegate; }

    // The system's appearance: light unless Qt's palette is dark, or as a test set it.
    bool systemAppearanceIsLight() const;
    void setSystemAppearanceLight(std::optional<bool> light);

    // Life-cycle events (what the platform sends; tests call them too).
    void becomeActive();
    void resignActive();
    void enterBackground();
    void enterForeground();
    void terminate();
    bool isActive() const { return m_active; }

    // Processes Qt events and the main queue until `done` answers true or the time-out passes.
    bool runUntil(const std::function<bool()>& done, double timeoutSeconds);
    void runFor(double seconds);
    void quit(int status = 0);

    // Haptics: no device to shake; counted so tests can see them.
    void hapticSelectionChanged() { ++m_haptics; }
    void hapticImpact() { ++m_haptics; }
    int hapticCount() const { return m_haptics; }

private:
    Application(int argc, char** argv);
    void integrateMainQueue();
    std::shared_ptr<ApplicationDelegate> m_delegate;
    std::optional<bool> m_lightOverride;
    bool m_active = false;
    bool m_background = false;
    int m_haptics = 0;
};

// Notifies every controller of the key window of a changed system appearance.
void systemAppearanceDidChange();

} // namespace tessaline::ui

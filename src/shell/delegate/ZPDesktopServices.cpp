/*
 * Puts notifications, a launcher badge and short sounds on the desktop, over the D-Bus session
 * bus, external players and Qt. A notification is first parked in a timer under its tag, then sent
 * asynchronously, and the id the service answers with is kept so that a later one can replace it
 * and a click can be recognised. Such a click travels from the bus signal through the listener to
 * the activation handler, which is run on the main thread. The sender, player, handler and badge
 * number are process-wide and share one mutex.
 */
#include "shell/delegate/ZPDesktopServices.h"

#include "platform/Dispatch.h"
#include "platform/FileSystem.h"
#include "platform/LocalizedBundle.h"
#include "platform/Log.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QVariantMap>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <map>
#include <mutex>

namespace tessaline {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// Being local statics, the mutex and the objects it guards are built on first use, so code running
// during static initialisation can already call in here.
std::mutex& servicesMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::function<void()>& activationHandler()
{
    static std::function<void()> handler;
    return handler;
}

// Hears the notification service's "ActionInvoked" signal: a click on one of our notifications
// (its default action or "Open") reaches the application delegate.
class NotificationActionListener final : public QObject {
    Q_OBJECT
public:
    // The service's signal is not limited to this program's notifications, so the predicate
    // decides by id which clicks count.
    explicit NotificationActionListener(std::function<bool(uint)> isOurs)
        : m_isOurs(std::move(isOurs))
    {
        auto bus = QDBusConnection::sessionBus();
        if (bus.isConnected())
            bus.connect(QString::fromLatin1(kService), QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                QStringLiteral("ActionInvoked"), this, SLOT(actionInvoked(uint, QString)));
    }

public slots:
    // The action key is ignored: clicking the body and clicking "Open" have the same effect.
    void actionInvoked(uint identifier, const QString&)
    {
        if (m_isOurs(identifier))
            ZPNotificationSender::activated();
    }

private:
    std::function<bool(uint)> m_isOurs;
};

// The freedesktop notification service on the session bus. A desktop without one (or without a
// session bus) counts as refusing notifications, so the caller falls back to an alert.
class DesktopNotificationSender final : public ZPNotificationSender {
public:
    Authorization authorizationStatus() override
    {
        auto bus = QDBusConnection::sessionBus();
        if (!bus.isConnected() || !bus.interface())
            return Authorization::Denied;
        const auto registered = bus.interface()->isServiceRegistered(QString::fromLatin1(kService));
        if (registered.isValid() && registered.value())
            return Authorization::Authorized;
        // A service that is not running yet still counts when the bus can start it on demand,
        // which happens with the first call sent to it.
        const auto activatable = bus.interface()->activatableServiceNames();
        if (activatable.isValid() && activatable.value().contains(QString::fromLatin1(kService)))
            return Authorization::Authorized;
        return Authorization::Denied;
    }

    // True means the notification was scheduled, not that it was shown: a later failure of the
    // call is only logged. The delay is in seconds. Without a session bus or an application object
    // nothing is scheduled and the result is false.
    bool send(const std::string& tag, const std::string& title, const std::string& body, bool withSound, double delay) override
    {
        auto bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            return false;
        const QString key = QString::fromStdString(tag);
        auto* app = QCoreApplication::instance();
        if (!app)
            return false;
        // A newer notification with the same tag replaces a pending one.
        if (auto found = m_pending.find(key); found != m_pending.end()) {
            // Stopping comes first because deleteLater only takes effect in the event loop, and
            // until then the old timer could still fire.
            found->second->stop();
            found->second->deleteLater();
            m_pending.erase(found);
        }
        auto* timer = new QTimer(app);
        timer->setSingleShot(true);
        m_pending[key] = timer;
        QObject::connect(timer, &QTimer::timeout, app, [this, key, timer, title, body, withSound] {
            // The entry goes before the timer does, so a later send with this tag never finds a
            // pointer to a deleted timer. The timer is emitting this very signal, hence
            // deleteLater rather than delete.
            m_pending.erase(key);
            timer->deleteLater();
            notifyNow(key, title, body, withSound);
        });
        // A delay of 1.5 becomes 1500 ms; with 0 the notification goes out on the next pass of the
        // event loop, not inside send.
        timer->start(static_cast<int>(delay * 1000));
        return true;
    }

private:
    void notifyNow(const QString& key, const std::string& title, const std::string& body, bool withSound)
    {
        auto bus = QDBusConnection::sessionBus();
        // The listener is made once, before the first notification leaves, so that no click on it
        // can be missed.
        if (!m_listener)
            m_listener = std::make_unique<NotificationActionListener>([this](uint identifier) {
                for (const auto& [key, shown] : m_shown) {
                    if (shown == identifier)
                        return true;
                }
                return false;
            });
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
        QVariantMap hints;
        if (withSound)
            hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
        // The argument order is fixed by the Notify method. The second one is the id to replace:
        // if this tag was last shown as 7, 7 is sent and that bubble is updated, while 0 asks for
        // a new one. The final -1 leaves the display time to the service.
        call << QStringLiteral("Tessaline") << static_cast<uint>(m_shown.count(key) ? m_shown[key] : 0) << QStringLiteral("tessaline")
             << QString::fromStdString(title) << QString::fromStdString(body) << QStringList { QStringLiteral("default"), QStringLiteral("Open") }
             << hints << static_cast<int>(-1);
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), QCoreApplication::instance());
        // The id is known only once the reply arrives. After an error the tag keeps its earlier
        // id, if it had one.
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [this, key](QDBusPendingCallWatcher* finished) {
            QDBusPendingReply<uint> reply = *finished;
            if (reply.isError())
                ZPLog("Notification Error: %s", reply.error().message().toUtf8().constData());
            else
                m_shown[key] = reply.value();
            finished->deleteLater();
        });
    }

    std::map<QString, QTimer*> m_pending;
    std::map<QString, uint> m_shown;
    std::unique_ptr<NotificationActionListener> m_listener;
};

// Plays a sound file of the resources through the desktop's sound server when one is there,
// else rings the desktop's bell.
class DesktopSoundPlayer final : public ZPSoundPlayer {
public:
    // The first player that is installed and starts ends the search; whether it then manages to
    // play the file is not checked. A missing file or no startable player leads to the bell.
    void play(const std::string& resourceName) override
    {
        const std::string path = LocalizedBundle::resourcesPath() + "/sounds/" + resourceName;
        if (FileSystem::exists(path)) {
            for (const char* tool : { "paplay", "aplay" }) {
                const auto program = QStandardPaths::findExecutable(QString::fromLatin1(tool));
                if (!program.isEmpty() && QProcess::startDetached(program, { QString::fromStdString(path) }))
                    return;
            }
        }
        performOnMainThread([] {
            if (QCoreApplication::instance())
                QApplication::beep();
        });
    }
};

std::shared_ptr<ZPNotificationSender>& sharedSender()
{
    static std::shared_ptr<ZPNotificationSender> sender;
    return sender;
}

std::shared_ptr<ZPSoundPlayer>& sharedPlayer()
{
    static std::shared_ptr<ZPSoundPlayer> player;
    return player;
}

} // namespace

// The default sender is created on first demand, so setting a null one brings the default back at
// the next call.
std::shared_ptr<ZPNotificationSender> ZPNotificationSender::shared()
{
    std::lock_guard lock(servicesMutex());
    if (!sharedSender())
        sharedSender() = std::make_shared<DesktopNotificationSender>();
    return sharedSender();
}

void ZPNotificationSender::setShared(std::shared_ptr<ZPNotificationSender> sender)
{
    std::lock_guard lock(servicesMutex());
    sharedSender() = std::move(sender);
}

void ZPNotificationSender::setActivationHandler(std::function<void()> handler)
{
    std::lock_guard lock(servicesMutex());
    activationHandler() = std::move(handler);
}

void ZPNotificationSender::activated()
{
    std::function<void()> handler;
    {
        // The handler is copied under the lock and run after its release, because the mutex is not
        // recursive and a handler may well call back into these services.
        std::lock_guard lock(servicesMutex());
        handler = activationHandler();
    }
    if (handler)
        performOnMainThread(handler);
}

namespace {
// Guarded by servicesMutex and held in memory only, so it starts at 0 in each run.
long gBadgeNumber = 0;
}

long ZPApplicationBadge::number()
{
    std::lock_guard lock(servicesMutex());
    return gBadgeNumber;
}

// Negative numbers are stored as 0: -3 gives a count of 0 and a hidden badge. The number is kept
// even when there is no application or bus to announce it to.
void ZPApplicationBadge::setNumber(long number)
{
    {
        std::lock_guard lock(servicesMutex());
        gBadgeNumber = std::max(0L, number);
        number = gBadgeNumber;
    }
    if (!QCoreApplication::instance())
        return;
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    // A signal expects no reply, so a desktop whose launcher does not listen simply ignores it.
    // The launcher finds the icon through the desktop file named in the first argument.
    QDBusMessage update = QDBusMessage::createSignal(
        QStringLiteral("/me/quorvan/tessaline"), QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"));
    QVariantMap properties;
    // The fixed 64-bit type keeps the D-Bus type of the count the same whatever the size of long.
    properties.insert(QStringLiteral("count"), QVariant::fromValue<qint64>(number));
    properties.insert(QStringLiteral("count-visible"), number > 0);
    update << QStringLiteral("application://me.quorvan.tessaline.desktop") << properties;
    bus.send(update);
}

std::shared_ptr<ZPSoundPlayer> ZPSoundPlayer::shared()
{
    std::lock_guard lock(servicesMutex());
    if (!sharedPlayer())
        sharedPlayer() = std::make_shared<DesktopSoundPlayer>();
    return sharedPlayer();
}

void ZPSoundPlayer::setShared(std::shared_ptr<ZPSoundPlayer> player)
{
    std::lock_guard lock(servicesMutex());
    sharedPlayer() = std::move(player);
}

} // namespace tessaline

#include "ZPDesktopServices.moc"

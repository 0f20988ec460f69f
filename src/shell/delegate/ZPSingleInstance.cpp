/*
 * Turns program arguments into requests and passes them between two starts of the program over a
 * local socket. The later start calls requestsFromArguments and sendToRunningInstance, which
 * writes one encoded line per request and a closing "end". The listening start splits what arrives
 * into lines, decodes each and calls its handler, then its started callback at "end". Sending has
 * to be tried before listen, because listen removes a name that is already taken and claims it.
 * Both sides find each other through serverName, so they need the same device root and user.
 */
#include "shell/delegate/ZPSingleInstance.h"

#include "platform/DeviceRoot.h"
#include "platform/Log.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QUrl>

#include <cstring>
#include <unistd.h>

namespace tessaline {

namespace {

// The one listener of the process, or null while nothing listens. It is returned by reference so
// that listen and stopListening can replace the pointer itself.
QLocalServer*& server()
{
    static QLocalServer* instance = nullptr;
    return instance;
}

bool looksLikeURL(const std::string& argument)
{
    const auto colon = argument.find(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    for (size_t i = 0; i < colon; ++i) {
        const char c = argument[i];
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
            return false;
    }
    return std::isalpha(static_cast<unsigned char>(argument[0])) != 0;
}

} // namespace

std::string ZPLaunchRequest::encoded() const
{
    // One request per line: a line break inside the value would split it.
    std::string clean;
    for (char c : value)
        if (c != '\n' && c != '\r')
            clean += c;
    return (kind == Kind::URL ? "url " : "action ") + clean;
}

std::optional<ZPLaunchRequest> ZPLaunchRequest::decode(const std::string& line)
{
    // A prefix with nothing after it is refused, so "url " alone decodes to nothing. Since every
    // encoded line starts with one of the two prefixes, none can be mistaken for the closing
    // "end".
    auto take = [&](const char* prefix, Kind kind) -> std::optional<ZPLaunchRequest> {
        const size_t n = std::strlen(prefix);
        if (line.compare(0, n, prefix) != 0 || line.size() == n)
            return std::nullopt;
        return ZPLaunchRequest { kind, line.substr(n) };
    };
    if (auto request = take("url ", Kind::URL))
        return request;
    return take("action ", Kind::QuickAction);
}

std::vector<ZPLaunchRequest> ZPSingleInstance::requestsFromArguments(int argc, const char* const* argv)
{
    std::vector<ZPLaunchRequest> requests;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i] ? argv[i] : "";
        // The device root's and the state folder's options take the next argument as their
        // folder: it is no file to open.
        if (argument == "--root" || argument == "--state" || argument == "--action") {
            // An "--action" at the very end has no value and adds no request.
            if (i + 1 < argc && argument == "--action")
                requests.push_back({ ZPLaunchRequest::Kind::QuickAction, argv[i + 1] });
            ++i;
            continue;
        }
        if (argument.rfind("--action=", 0) == 0) {
            requests.push_back({ ZPLaunchRequest::Kind::QuickAction, argument.substr(9) });
            continue;
        }
        if (argument.empty() || argument[0] == '-')
            continue;
        if (looksLikeURL(argument)) {
            requests.push_back({ ZPLaunchRequest::Kind::URL, argument });
            continue;
        }
        // A relative path is resolved here, against this process's working directory, because the
        // running instance may have another one.
        const QString absolute = QFileInfo(QString::fromStdString(argument)).absoluteFilePath();
        requests.push_back({ ZPLaunchRequest::Kind::URL, QUrl::fromLocalFile(absolute).toString().toStdString() });
    }
    return requests;
}

std::string ZPSingleInstance::serverName()
{
    // Per user and per device root, so test roots and real use never meet.
    const QByteArray root = QByteArray::fromStdString(DeviceRoot::root() + "|" + std::to_string(getuid()));
    // Sixteen hexadecimal digits of the hash give a short name without slashes, whatever the
    // root's path contains.
    return "tessaline-" + QCryptographicHash::hash(root, QCryptographicHash::Sha1).toHex().left(16).toStdString();
}

bool ZPSingleInstance::sendToRunningInstance(const std::vector<ZPLaunchRequest>& requests, int timeoutMilliseconds)
{
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(serverName()));
    if (!socket.waitForConnected(timeoutMilliseconds))
        return false;
    QByteArray payload;
    for (const auto& request : requests)
        payload += QByteArray::fromStdString(request.encoded()) + '\n';
    // The end line is sent even without requests, so a plain second start still triggers the other
    // side's started callback.
    payload += "end\n";
    socket.write(payload);
    // The time limit applies to each wait separately, so the whole call can take up to three times
    // as long.
    if (!socket.waitForBytesWritten(timeoutMilliseconds))
        return false;
    // The running instance closes the connection once it has read everything.
    socket.waitForDisconnected(timeoutMilliseconds);
    return true;
}

bool ZPSingleInstance::listen(std::function<void(const ZPLaunchRequest&)> handler, std::function<void()> started)
{
    if (!QCoreApplication::instance())
        return false;
    stopListening();
    // The application object is the parent and deletes the listener when it goes, so stopListening
    // has to be called before that.
    auto* listener = new QLocalServer(QCoreApplication::instance());
    listener->setSocketOptions(QLocalServer::UserAccessOption);
    const QString name = QString::fromStdString(serverName());
    if (!listener->listen(name)) {
        // A name left behind by an instance that crashed: nobody answers on it.
        QLocalServer::removeServer(name);
        if (!listener->listen(name)) {
            ZPLog("Error: cannot listen for other starts of Tessaline (%s)", listener->errorString().toUtf8().constData());
            delete listener;
            return false;
        }
    }
    QObject::connect(listener, &QLocalServer::newConnection, listener, [listener, handler, started] {
        // One newConnection signal can stand for several waiting connections, so the queue is
        // emptied. Each socket gets a buffer of its own, which lives as long as its readyRead
        // connection.
        while (auto* socket = listener->nextPendingConnection()) {
            auto buffer = std::make_shared<QByteArray>();
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, buffer, handler, started] {
                *buffer += socket->readAll();
                // A runaway sender gets cut off instead of growing the buffer without end.
                if (buffer->size() > 64 * 1024) {
                    socket->disconnectFromServer();
                    return;
                }
                int newline;
                // A read may end in the middle of a line. The unfinished rest stays in the buffer
                // until more bytes arrive.
                while ((newline = buffer->indexOf('\n')) >= 0) {
                    const std::string line = buffer->left(newline).toStdString();
                    buffer->remove(0, newline + 1);
                    if (line == "end") {
                        // Closing the connection releases the sender from its last wait before
                        // started runs.
                        socket->disconnectFromServer();
                        if (started)
                            started();
                        return;
                    }
                    if (auto request = ZPLaunchRequest::decode(line))
                        handler(*request);
                }
            });
        }
    });
    server() = listener;
    return true;
}

void ZPSingleInstance::stopListening()
{
    // Resetting the pointer makes a repeated call harmless, which listen relies on when it calls
    // this first.
    if (server()) {
        server()->close();
        delete server();
        server() = nullptr;
    }
}

} // namespace tessaline

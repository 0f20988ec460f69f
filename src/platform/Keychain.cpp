/*
 * Stores secrets by service and account behind one interface with two implementations: the
 * session's Secret Service through libsecret, or a private JSON file. The static Keychain calls go
 * through backend(), which picks an implementation at first use and keeps it until setBackend
 * replaces it. Both report results as keychain status codes, and a value is handed back only on
 * success. The file version reloads its document for each call, so it holds no secrets between
 * calls.
 */
#include "platform/Keychain.h"

#include "platform/FileSystem.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/UserPrompts.h"

#include <cerrno>
#include <ctime>

#include <cstdlib>
#include <libsecret/secret.h>
#include <sys/stat.h>

namespace tessaline {

namespace {

// Items in one JSON document {service: {account: value}}, read and written whole under a lock.
class FileKeychain final : public KeychainBackend {
public:
    explicit FileKeychain(std::string folder) : m_folder(std::move(folder)) { }

    int copy(const std::string& service, const std::string& account, std::string& value) override
    {
        // Each operation holds the lock from load to save. Otherwise two threads could load the
        // same document and the later save would drop the item the earlier one had added.
        std::lock_guard lock(m_mutex);
        auto loaded = load();
        if (!loaded)
            return errSecIO;
        Value items = std::move(*loaded);
        // Looks only at the local copy of the document; whatever indexing a missing name does to
        // it never reaches the file, because copy does not save. An entry that is not a string
        // counts as not found.
        const Value& item = items[service][account];
        if (!item.string())
            return errSecItemNotFound;
        value = *item.string();
        return errSecSuccess;
    }

    int add(const std::string& service, const std::string& account, const std::string& value) override
    {
        std::lock_guard lock(m_mutex);
        auto loaded = load();
        if (!loaded)
            return errSecIO;
        Value items = std::move(*loaded);
        // Checked before the assignment, which would silently replace the stored value; replacing
        // is left to update.
        if (items[service].contains(account))
            return errSecDuplicateItem;
        items[service][account] = value;
        return save(items);
    }

    int update(const std::string& service, const std::string& account, const std::string& value) override
    {
        std::lock_guard lock(m_mutex);
        auto loaded = load();
        if (!loaded)
            return errSecIO;
        Value items = std::move(*loaded);
        if (!items[service].contains(account))
            return errSecItemNotFound;
        items[service][account] = value;
        return save(items);
    }

    int remove(const std::string& service, const std::string& account) override
    {
        std::lock_guard lock(m_mutex);
        auto loaded = load();
        if (!loaded)
            return errSecIO;
        Value items = std::move(*loaded);
        auto* accounts = items[service].dictionary();
        // erase returns how many entries it removed, so 0 means there was no such account and the
        // file is left alone. A service that loses its last account stays in the document as an
        // empty object.
        if (!accounts || !accounts->erase(account))
            return errSecItemNotFound;
        return save(items);
    }

private:
    std::string path() const { return m_folder + "/items.json"; }

    // The items; nothing when the file exists but could not be read and could not be moved
    // out of the way either (then nothing may be written over it).
    std::optional<Value> load()
    {
        // Zeroed so that when lstat fails for a reason other than ENOENT, the mode is 0, the
        // regular-file test fails and the path goes to setAside. Since lstat does not follow
        // links, a link at this name is set aside too, not read through.
        struct stat info {};
        if (::lstat(path().c_str(), &info) != 0 && errno == ENOENT)
            return Value(Dictionary {});
        if (S_ISREG(info.st_mode)) {
            if (auto text = FileSystem::readFile(path())) {
                auto parsed = Json::parse(*text);
                // Valid JSON whose top level is not an object, such as [], is treated like an
                // unreadable file, since the operations need the service level to index into.
                if (parsed && parsed->dictionary())
                    return *parsed;
            }
        }
        // A file we cannot read still holds every secret the user saved: it is kept under
        // another name for them to recover, and the keychain starts again beside it.
        const std::string aside = setAside();
        if (aside.empty()) {
            ZPLog("The keychain file %s cannot be read or moved aside; nothing is written over it", path().c_str());
            return std::nullopt;
        }
        ZPLog("The keychain file %s could not be read; it was kept as %s", path().c_str(), aside.c_str());
        UserPrompts::showAlert({ "Keychain",
            "The file holding your saved sign-ins could not be read. It was kept as " + aside + " and your sign-ins start afresh.", "OK" });
        return Value(Dictionary {});
    }

    // Renames the items file to a free name beside it and returns that name, or an empty string
    // when it could not. With N the current time in seconds, it tries items.json.unreadable-N,
    // then the same with -1 up to -99 appended.
    std::string setAside()
    {
        const std::string base = path() + ".unreadable-" + std::to_string(static_cast<long long>(::time(nullptr)));
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string candidate = attempt == 0 ? base : base + "-" + std::to_string(attempt);
            struct stat existing;
            // rename would replace an existing file, and that one may be a keychain kept earlier
            // in the same second.
            if (::lstat(candidate.c_str(), &existing) == 0)
                continue;
            if (::rename(path().c_str(), candidate.c_str()) == 0)
                return candidate;
            // A failed rename ends the search at once; only a taken name moves on to the next
            // candidate.
            return {};
        }
        return {};
    }

    int save(const Value& items)
    {
        // The chmod is needed as well: a folder that already existed keeps its old mode, whatever
        // mode is passed for creation.
        if (!FileSystem::createDirectories(m_folder, 0700) || ::chmod(m_folder.c_str(), 0700) != 0)
            return errSecIO;
        // writeAtomically returns an error or nothing, so a filled result means failure.
        if (FileSystem::writeAtomically(path(), Json::serialize(items), 0600))
            return errSecIO;
        return errSecSuccess;
    }

    std::mutex m_mutex;
    std::string m_folder;
};

// Items are stored and looked up under this schema's name together with their two attributes;
// renaming it would leave items saved earlier unfound. The entry with the null name ends the
// attribute list. It is static because libsecret is given a pointer to it.
const SecretSchema* secretSchema()
{
    static const SecretSchema schema = {
        "me.quorvan.tessaline.GenericPassword",
        SECRET_SCHEMA_NONE,
        {
            { "service", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { "account", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

// The Secret Service of the user's session (GNOME Keyring, KWallet...).
class SecretServiceKeychain final : public KeychainBackend {
public:
    // Tells whether the Secret Service can be used, by getting its proxy and releasing it again.
    // An absent or empty bus address answers no without trying.
    static bool available()
    {
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!bus || !*bus)
            return false;
        GError* error = nullptr;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
        if (error)
            g_error_free(error);
        if (!service)
            return false;
        g_object_unref(service);
        return true;
    }

    int copy(const std::string& service, const std::string& account, std::string& value) override
    {
        GError* error = nullptr;
        gchar* password = secret_password_lookup_sync(secretSchema(), nullptr, &error,
            "service", service.c_str(), "account", account.c_str(), nullptr);
        // A null password alone means that no item matched; only a set error tells that the
        // service failed, so the error is tested first.
        if (error) {
            g_error_free(error);
            return errSecNotAvailable;
        }
        if (!password)
            return errSecItemNotFound;
        // Copied before the library's own buffer is released; secret_password_free also wipes that
        // buffer.
        value = password;
        secret_password_free(password);
        return errSecSuccess;
    }

    int add(const std::string& service, const std::string& account, const std::string& value) override
    {
        std::string existing;
        // Storing under the same attributes replaces the item, so a duplicate must be found
        // beforehand. If the lookup itself fails, the store is still tried and its status is
        // returned.
        if (copy(service, account, existing) == errSecSuccess)
            return errSecDuplicateItem;
        return store(service, account, value);
    }

    int update(const std::string& service, const std::string& account, const std::string& value) override
    {
        std::string existing;
        // Unlike add, this passes a failed lookup on: without it, updating a missing item would
        // create it.
        if (int status = copy(service, account, existing); status != errSecSuccess)
            return status;
        return store(service, account, value);
    }

    int remove(const std::string& service, const std::string& account) override
    {
        GError* error = nullptr;
        const gboolean removed = secret_password_clear_sync(secretSchema(), nullptr, &error,
            "service", service.c_str(), "account", account.c_str(), nullptr);
        if (error) {
            g_error_free(error);
            return errSecNotAvailable;
        }
        // With no error set, false means that nothing matched.
        return removed ? errSecSuccess : errSecItemNotFound;
    }

private:
    int store(const std::string& service, const std::string& account, const std::string& value)
    {
        GError* error = nullptr;
        // The label is only what a keyring manager displays, for example "mail (anna)"; lookups go
        // by the attributes.
        const std::string label = service + " (" + account + ")";
        const gboolean stored = secret_password_store_sync(secretSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
            value.c_str(), nullptr, &error, "service", service.c_str(), "account", account.c_str(), nullptr);
        if (error) {
            g_error_free(error);
            return errSecNotAvailable;
        }
        return stored ? errSecSuccess : errSecIO;
    }
};

// Guards installedBackend(), which is read or replaced only with this lock held.
std::mutex& backendMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::unique_ptr<KeychainBackend>& installedBackend()
{
    static std::unique_ptr<KeychainBackend> backend;
    return backend;
}

} // namespace

std::string Keychain::defaultFileFolder()
{
    return FileSystem::userDataFolder() + "/tessaline/keychain";
}

std::unique_ptr<KeychainBackend> Keychain::fileBackend(std::string folder)
{
    return std::make_unique<FileKeychain>(std::move(folder));
}

void Keychain::setBackend(std::unique_ptr<KeychainBackend> backend)
{
    std::lock_guard lock(backendMutex());
    // Passing null clears the choice, and the next call picks a backend again.
    installedBackend() = std::move(backend);
}

KeychainBackend& Keychain::backend()
{
    std::lock_guard lock(backendMutex());
    auto& backend = installedBackend();
    if (!backend) {
        // Decided once: if the service is missing now, the file store stays in use even when the
        // service appears later. Items are not moved between the two.
        if (SecretServiceKeychain::available())
            backend = std::make_unique<SecretServiceKeychain>();
        else
            backend = fileBackend(defaultFileFolder());
    }
    return *backend;
}

int Keychain::copy(const std::string& service, const std::string& account, std::string& value)
{
    return backend().copy(service, account, value);
}

int Keychain::add(const std::string& service, const std::string& account, const std::string& value)
{
    return backend().add(service, account, value);
}

int Keychain::update(const std::string& service, const std::string& account, const std::string& value)
{
    return backend().update(service, account, value);
}

int Keychain::remove(const std::string& service, const std::string& account)
{
    return backend().remove(service, account);
}

} // namespace tessaline

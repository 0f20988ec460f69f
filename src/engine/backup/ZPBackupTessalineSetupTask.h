#pragma once
// Uploads the user's setup (configured sources and installed packages) to the maker's web
// service under the signed-in account, keeps a local copy "local_backup.txt" in the Application
// Support folder, and announces the outcome with "TessalineSetupBackupDone". For the pipeline
// the task always ends as done; the outcome is in the result text.
//
// The upload itself belongs to the web-service layer, which installs it here at start-up
// (installBackupServices in webservices/bindings/BackupServices.h).

#include "engine/pipeline/ZPTask.h"
#include "platform/ZPError.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

inline constexpr const char* ZPTessalineSetupBackupDoneNotification = "TessalineSetupBackupDone"; // userInfo "title", "message"

struct ZPBackupServices {
    // What the service answered: the body, the HTTP status (0 when there was no answer), or a
    // transport error.
    struct Answer {
        std::string body;
        long statusCode = 0;
        std::optional<ZPError> error;
    };
    // POSTs the form body to the service's setup-saving address; `completion` runs once, on any thread.
    std::function<void(const std::string& body, std::function<void(Answer)> completion)> uploadSetup;

    static void setServices(ZPBackupServices services);
    static ZPBackupServices services();
};

class ZPBackupTessalineSetupTask : public ZPTask {
public:
    static constexpr const char* kSuccessText = "Tessaline setup successfully saved.";
    static constexpr const char* kErrorText = "There was an error during the backup upload process, contact us or retry later.";
    static constexpr const char* kTitle = "Tessaline Setup Backup";

    ZPBackupTessalineSetupTask(std::int32_t userID, std::vector<std::string> sources, std::vector<std::string> packages);

    void taskStart() override;
    std::string taskID() const override { return "Setup-Backup"; }
    std::string pipelineID() const override;
    std::string taskDescription() const override { return "Saving the user setup..."; }
    std::string status() const { return ZPTask::taskDescription(); }

    // "key=Pelandrix&userID=<id>&", then "sources[]=<location>&" per source and
    // "packages[]=<identifier>&" per package, in list order; every value percent-encoded.
    static std::string backupBody(std::int32_t userID, const std::vector<std::string>& sources, const std::vector<std::string>& packages);
    // The result text of an answer: success only for a 2xx answer whose body is not "Error".
    static std::string resultTextForAnswer(const ZPBackupServices::Answer& answer);
    // {"sources": [...], "packages": [...]}.
    static std::string backupJSON(const std::vector<std::string>& sources, const std::vector<std::string>& packages);
    static std::string localBackupPath();

private:
    void setStatus(const std::string& status);
    void finish(const std::string& result);

    const std::int32_t m_userID;
    const std::vector<std::string> m_sources;
    const std::vector<std::string> m_packages;
};

} // namespace tessaline

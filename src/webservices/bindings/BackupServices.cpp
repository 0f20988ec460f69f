/*
 * Gives the engine's setup backup a way to send its form body: installBackupServices builds a
 * ZPBackupServices with one lambda that posts the body in a URL session of its own, then folds the
 * session's three results into one Answer for the completion.
 */
#include "webservices/bindings/BackupServices.h"

#include "engine/backup/ZPBackupTessalineSetupTask.h"
#include "framework/requests/QuorvanRequests.h"
#include "webservices/maker/ZPMakerService.h"

namespace tessaline {

void installBackupServices()
{
    ZPBackupServices services;
    services.uploadSetup = [](const std::string& body, std::function<void(ZPBackupServices::Answer)> completion) {
        URLRequest request = requestWithURL(maker::address("setup/savesetup.php"));
        request.httpMethod = "POST";
        request.setValue(std::to_string(body.size()), "Content-Length");
        request.setValue("application/x-www-form-urlencoded", "Content-Type");
        request.httpBody = body;
        auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration());
        session->dataTaskWithRequest(std::move(request),
            [completion = std::move(completion)](std::string data, std::optional<HTTPURLResponse> response, std::optional<ZPError> error) {
                ZPBackupServices::Answer answer;
                answer.body = std::move(data);
                // A missing response object, as when the connection fails, gives status 0, which
                // no HTTP answer carries; the error is passed on beside it.
                answer.statusCode = response ? response->statusCode : 0;
                answer.error = std::move(error);
                completion(std::move(answer));
            })
            ->resume();
    };
    ZPBackupServices::setServices(std::move(services));
}

} // namespace tessaline

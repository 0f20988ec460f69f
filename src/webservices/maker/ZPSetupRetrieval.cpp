/*
 * Posts a user id to the maker's service and turns the answer into either a text to show or two
 * lists of strings. retrieveSetup sends what retrievalBody builds and hands the answer to
 * outcomeForAnswer, which deals with failures first and leaves the JSON to parseBackup. An Outcome
 * without a message is the success case, so a caller tests the message before it uses the setup.
 * Nothing is kept between calls.
 */
#include "webservices/maker/ZPSetupRetrieval.h"

#include "framework/requests/QuorvanRequests.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "webservices/maker/ZPMakerService.h"

#include <unordered_set>

namespace tessaline {

namespace {

// The limit counts kept entries, so skipped and repeated ones do not use it up: ["a", "", 7, "a",
// "b"] gives "a" and "b". A value that is no array gives an empty list, not a failure.
std::vector<std::string> stringEntries(const Value& list)
{
    std::vector<std::string> entries;
    const Array* array = list.array();
    if (!array)
        return entries;
    std::unordered_set<std::string> seen;
    for (const Value& item : *array) {
        if (entries.size() >= ZPSetupRetrieval::kMaximumEntries)
            break;
        const std::string* text = item.string();
        if (!text || text->empty() || text->size() > ZPSetupRetrieval::kMaximumEntryLength)
            continue;
        // The set only answers whether a text was seen; the vector keeps the order.
        if (seen.insert(*text).second)
            entries.push_back(*text);
    }
    return entries;
}

} // namespace

std::string ZPSetupRetrieval::retrievalBody(std::uint32_t userID)
{
    return "key=Pelandrix&userID=" + std::to_string(userID);
}

std::optional<ZPRetrievedSetup> ZPSetupRetrieval::parseBackup(const std::string& data)
{
    auto parsed = Json::parse(data);
    if (!parsed || !parsed->isDictionary())
        return std::nullopt;
    ZPRetrievedSetup setup;
    setup.sources = stringEntries((*parsed)["sources"]);
    setup.packages = stringEntries((*parsed)["packages"]);
    return setup;
}

ZPSetupRetrieval::Outcome ZPSetupRetrieval::outcomeForAnswer(const std::string& body, const std::optional<HTTPURLResponse>& response,
    const std::optional<ZPError>& error)
{
    Outcome outcome;
    if (error) {
        outcome.message = error->localizedDescription.empty() ? std::string(kRetrievalErrorText) : error->localizedDescription;
        return outcome;
    }
    // The service can report a failure as plain text, so the body is compared as well as the
    // status.
    if (body == "Error" || !maker::succeeded(response)) {
        outcome.message = kRetrievalErrorText;
        return outcome;
    }
    // "{}" is a valid backup: it leads to a success with both lists empty.
    auto setup = parseBackup(body);
    if (!setup) {
        ZPLog("Error : %s", "the setup backup is not a JSON object");
        outcome.message = kRetrievalErrorText;
        return outcome;
    }
    outcome.setup = std::move(*setup);
    return outcome;
}

void ZPSetupRetrieval::retrieveSetup(std::uint32_t userID, std::function<void(Outcome)> completion, double timeoutSeconds)
{
    const std::string body = retrievalBody(userID);
    URLRequest request = requestWithURL(maker::address(kPath));
    request.httpMethod = "POST";
    request.setValue(std::to_string(body.size()), "Content-Length");
    request.setValue("application/x-www-form-urlencoded", "Content-Type");
    request.httpBody = body;
    request.timeoutInterval = timeoutSeconds;
    request.timeoutIntervalForResource = timeoutSeconds;
    request.maximumResponseLength = kMaximumAnswerBytes;
    auto session = URLSession::sessionWithConfiguration(noCacheConfigureation());
    auto task = session->dataTaskWithRequest(std::move(request),
        [completion](std::string data, std::optional<HTTPURLResponse> response, std::optional<ZPError> error) {
            completion(outcomeForAnswer(data, response, error));
        });
    // Without a task the handler above cannot run, so the completion is called here, before this
    // method returns.
    if (!task) {
        Outcome outcome;
        outcome.message = kRetrievalErrorText;
        completion(std::move(outcome));
        return;
    }
    task->resume();
}

} // namespace tessaline

/*
 * Ties a network task to the life of an operation. Each factory creates the object, then attach()
 * creates the task, which waits until main() resumes it. The response handler delivers the result
 * and then finishes the operation.
 */
#include "framework/requests/ZPDataTaskOperation.h"

namespace tessaline {

// Needs an owning shared_ptr, because weak_from_this() yields an empty pointer inside a
// constructor; the factories therefore call it after construction.
void ZPDataTaskOperation::attach(const std::shared_ptr<URLSession>& session, URLRequest request, Completion completion)
{
    // Read the URL before the request is moved into the task below.
    m_identifier = request.url;
    setOperationIdentifier(m_identifier);
    // The task holds the operation weakly: an operation that is gone is not called back.
    std::weak_ptr<Operation> weak = weak_from_this();
    m_task = session->dataTaskWithRequest(std::move(request),
        [weak, completion = std::move(completion)](std::string data, std::optional<HTTPURLResponse> response, std::optional<ZPError> error) {
            auto self = std::static_pointer_cast<ZPDataTaskOperation>(weak.lock());
            if (!self)
                return;
            if (!self->isCancelled() && completion)
                completion(data, response, error);
            // A cancelled operation is finished too; it merely skips the completion.
            self->finish();
        });
}

std::shared_ptr<ZPDataTaskOperation> ZPDataTaskOperation::make(const std::shared_ptr<URLSession>& session, URLRequest request, Completion completion)
{
    std::shared_ptr<ZPDataTaskOperation> operation(new ZPDataTaskOperation);
    operation->attach(session, std::move(request), std::move(completion));
    return operation;
}

std::shared_ptr<ZPDataTaskOperation> ZPDataTaskOperation::make(const std::shared_ptr<URLSession>& session, URLRequest request, std::any object, ObjectCompletion completion)
{
    std::shared_ptr<ZPDataTaskOperation> operation(new ZPDataTaskOperation);
    operation->m_object = std::move(object);
    // A raw pointer avoids a cycle through the task's handler. It stays valid during the call,
    // since attach() holds a locked shared_ptr while the completion runs.
    ZPDataTaskOperation* raw = operation.get();
    operation->attach(session, std::move(request), [raw, completion = std::move(completion)](const std::string& data, const std::optional<HTTPURLResponse>& response, const std::optional<ZPError>& error) {
        completion(data, response, error, raw->m_object);
    });
    return operation;
}

std::shared_ptr<ZPDataTaskOperation> ZPDataTaskOperation::makeUnique(const std::shared_ptr<URLSession>& session, URLRequest request, UniqueCompletion completion)
{
    std::shared_ptr<ZPDataTaskOperation> operation(new ZPDataTaskOperation);
    ZPDataTaskOperation* raw = operation.get();
    operation->attach(session, std::move(request), [raw, completion = std::move(completion)](const std::string& data, const std::optional<HTTPURLResponse>& response, const std::optional<ZPError>& error) {
        completion(data, response, error, raw->m_identifier);
    });
    return operation;
}

void ZPDataTaskOperation::main()
{
    m_task->resume();
}

// The operation is marked cancelled before its task is stopped, so a handler triggered by the
// task's cancellation already finds isCancelled() true.
void ZPDataTaskOperation::cancel()
{
    Operation::cancel();
    if (m_task)
        m_task->cancel();
}

} // namespace tessaline

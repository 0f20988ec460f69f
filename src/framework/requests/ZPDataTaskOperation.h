/*
 * Lets a queue start, cancel and wait for a URLSession data task. The factories return an
 * operation whose task already exists but has not been resumed. The completion types share the
 * first three arguments; two of them add a value kept in the operation, either the caller's object
 * or the request's URL, so that one callback can tell its requests apart.
 */
#pragma once
// An operation around one data task, for operation queues (the icon downloads run five at a
// time). A cancelled operation never calls its completion.

#include "platform/OperationQueue.h"
#include "platform/net/URLSession.h"

#include <any>
#include <functional>
#include <memory>
#include <string>

namespace tessaline {

class ZPDataTaskOperation final : public Operation {
public:
    using Completion = std::function<void(const std::string& data, const std::optional<HTTPURLResponse>& response, const std::optional<ZPError>& error)>;
    using ObjectCompletion = std::function<void(const std::string& data, const std::optional<HTTPURLResponse>& response, const std::optional<ZPError>& error, const std::any& object)>;
    using UniqueCompletion = std::function<void(const std::string& data, const std::optional<HTTPURLResponse>& response, const std::optional<ZPError>& error, const std::string& identifier)>;

    static std::shared_ptr<ZPDataTaskOperation> make(const std::shared_ptr<URLSession>& session, URLRequest request, Completion completion);
    static std::shared_ptr<ZPDataTaskOperation> make(const std::shared_ptr<URLSession>& session, URLRequest request, std::any object, ObjectCompletion completion);
    static std::shared_ptr<ZPDataTaskOperation> makeUnique(const std::shared_ptr<URLSession>& session, URLRequest request, UniqueCompletion completion);

    // main() returns once the task is resumed, so the operation lasts until the response handler
    // calls finish().
    bool isAsynchronous() const override { return true; }
    void cancel() override;

    const std::shared_ptr<URLSessionTask>& task() const { return m_task; }
    // The absolute string of the request's URL.
    const std::string& identifier() const { return m_identifier; }
    // Empty unless the operation came from the make() overload that takes an object.
    const std::any& object() const { return m_object; }

protected:
    void main() override;

private:
    // Private, so that instances come from the factories, which also attach the task that main()
    // dereferences.
    ZPDataTaskOperation() = default;
    void attach(const std::shared_ptr<URLSession>& session, URLRequest request, Completion completion);

    std::shared_ptr<URLSessionTask> m_task;
    std::string m_identifier;
    std::any m_object;
};

} // namespace tessaline

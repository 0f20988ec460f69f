#pragma once
// A source refresh that stands in the queue's pipeline until the test ends it.

#include "engine/pipeline/ZPPipelineManager.h"

#include <string>
#include <utility>

namespace tessaline::test {

class DummyRefresh : public ZPTask {
public:
    explicit DummyRefresh(std::string id) : m_id(std::move(id)) { }
    void taskStart() override { }
    std::string taskID() const override { return m_id; }
    std::string pipelineID() const override { return ZPPipelineSourceRefresh; }
    void end()
    {
        ZPPipelineManager::sharedManager().taskDoneWithSuccess(*this);
        completeOperation();
    }

private:
    std::string m_id;
};

} // namespace tessaline::test

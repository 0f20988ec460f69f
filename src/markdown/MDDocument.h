#pragma once
// The result of parsing one Markdown text: the tab-expanded source and its top-level blocks.

#include "markdown/MDElement.h"

#include <string>

namespace tessaline {

class MDDocument {
public:
    explicit MDDocument(std::u16string markdown) : m_markdown(std::move(markdown)) {}
    static std::unique_ptr<MDDocument> documentWithMarkdown(std::u16string markdown)
    {
        return std::make_unique<MDDocument>(std::move(markdown));
    }
    MDDocument(const MDDocument&) = delete;
    MDDocument& operator=(const MDDocument&) = delete;

    // Every range of the element tree indexes into this text.
    const std::u16string& markdown() const { return m_markdown; }
    // The text, for its memory to serve another conversion: the document is done with then.
    std::u16string releaseMarkdown() { return std::move(m_markdown); }

    const MDElementList& elements() const { return m_elements; }
    MDElementList& elements() { return m_elements; }
    void setElements(MDElementList elements) { m_elements = std::move(elements); }
    void addElement(std::unique_ptr<MDElement> element) { m_elements.push_back(std::move(element)); }

private:
    std::u16string m_markdown;
    MDElementList m_elements;
};

} // namespace tessaline

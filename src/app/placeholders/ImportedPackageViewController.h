#pragma once
// The screen of a Debian archive opened from a file.
// A stand-in until the screen itself is built: it keeps the entry points callers use.

#include "app/shell/PlaceholderViewController.h"

#include <optional>
#include <string>

namespace tessaline {

class ImportedPackageViewController : public PlaceholderViewController {
public:
    explicit ImportedPackageViewController(std::string path)
        : PlaceholderViewController("Package", "The archive " + path + " appears here."), m_path(std::move(path)) { }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

} // namespace tessaline

#pragma once
// Helpers the Markdown tests share.

#include "markdown/MDElement.h"

#include <span>
#include <vector>

namespace tessaline::test {

// Ranges as a plain list, to compare with one (a scanner's lines, an element's inner ranges).
inline std::vector<MDRange> asVector(std::span<const MDRange> ranges)
{
    return {ranges.begin(), ranges.end()};
}

} // namespace tessaline::test

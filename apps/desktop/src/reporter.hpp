#pragma once

#include <functional>
#include <string>

namespace brindle {

// A status reporter: takes one status line. Start-up lends one that shows the line on
// the pages and appends it to the desktop log.
using Reporter = std::function<void(const std::string&)>;

}  // namespace brindle

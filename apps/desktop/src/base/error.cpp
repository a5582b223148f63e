#include "base/error.hpp"

#include <string.h>

namespace brindle::base {

std::string os_error(int err) {
    if (const char* text = strerrordesc_np(err)) {
        return text;
    }
    return "Unknown error " + std::to_string(err);
}

}  // namespace brindle::base

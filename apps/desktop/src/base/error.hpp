#pragma once

// Error texts from the operating system's error numbers.

#include <string>

namespace brindle::base {

// The operating system's own text for an errno value ("No such file or directory").
// strerrordesc_np returns a constant string and is safe to call from any thread, unlike
// strerror; a code it does not know gets the same fallback text as strerror.
std::string os_error(int err);

}  // namespace brindle::base

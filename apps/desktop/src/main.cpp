// Brindle's entry point. The program takes no arguments: everything it needs is compiled
// in or found from the user's environment at start-up.

#include "application.hpp"

int main() {
    brindle::platform::App app = brindle::build_application();
    brindle::run_application(app);
}

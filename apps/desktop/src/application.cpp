#include "application.hpp"

#include <pthread.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <thread>

#include "base/paths.hpp"
#include "bootstrap.hpp"
#include "config.hpp"
#include "platform/facilities.hpp"
#include "platform/instance.hpp"
#include "shared.hpp"
#include "shutdown.hpp"

namespace brindle {

namespace {

struct StackJob {
    std::function<void()> work;
};

void* run_job(void* data) {
    pthread_setname_np(pthread_self(), "context");
    static_cast<StackJob*>(data)->work();
    return nullptr;
}

std::expected<void, std::string> setup(const platform::App& app) {
    try {
        std::thread(bootstrap, app).detach();
    } catch (const std::system_error&) {
        platform::fatal("failed to spawn thread");
    }
    return {};
}

}  // namespace

bool run_on_stack(std::size_t stack_bytes, std::function<void()> work) {
    StackJob job{std::move(work)};
    pthread_attr_t attr;
    pthread_t thread{};
    bool created = pthread_attr_init(&attr) == 0 &&
                   pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                   pthread_create(&thread, &attr, run_job, &job) == 0;
    pthread_attr_destroy(&attr);
    if (created) {
        pthread_join(thread, nullptr);
    }
    return created;
}

// The configuration is made on a thread of its own with an explicit 8 MiB stack, which the
// main thread joins at once, so that its depth never depends on how the main thread's
// stack was set up.
platform::Context context_on_big_stack() {
    std::optional<std::expected<platform::Context, std::string>> result;
    if (!run_on_stack(kContextStackSize, [&result] { result = generate_context(); })) {
        platform::fatal("unable to create thread with 8MiB stack");
    }
    if (!result || !*result) {
        std::fprintf(stderr, "brindle: the generated context failed during creation: %s\n",
                     result ? result->error().c_str() : "no context");
        std::fflush(stderr);
        std::_Exit(101);
    }
    return std::move(**result);
}

platform::InstanceSpec instance_spec() {
    platform::InstanceSpec spec;
    spec.bus_name = std::string(kIdentifier);
    if (auto home = base::home_dir()) {
        spec.lock_file = *home / ".brindle" / "desktop.lock";
    }
    return spec;
}

platform::App build_application() {
    // One Brindle per session: a second launch hands over to the first, which comes
    // forward, and ends here with success, before it makes its configuration, opens a
    // window or starts anything (a second backend would stop the first one's).
    auto instance = platform::Instance::claim(instance_spec());
    if (!instance) {
        std::fprintf(stderr, "brindle: %s\n", instance.error().c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    if (!*instance) {
        std::fflush(stdout);
        std::_Exit(0);
    }
    platform::Builder builder;
    builder.single_instance(std::move(*instance),
                            {std::string(kBoardLabel), std::string(kSplashLabel)});
    builder.facility(platform::updater_facility());
    builder.facility(platform::process_facility());
    builder.manage<Shared>();
    builder.setup(setup);
    platform::Context context = context_on_big_stack();
    auto app = builder.build(std::move(context));
    if (!app) {
        platform::fatal("failed to build the Brindle app: " + app.error());
    }
    return *app;
}

void run_application(const platform::App& app) {
    app.run(on_run_event);
}

}  // namespace brindle

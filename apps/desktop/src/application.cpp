#include "application.hpp"

#include <pthread.h>

#include <cstdio>
#include <optional>
#include <thread>

#include "bootstrap.hpp"
#include "config.hpp"
#include "platform/facilities.hpp"
#include "shared.hpp"
#include "shutdown.hpp"

namespace brindle {

namespace {

constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

struct ContextJob {
    std::optional<std::expected<platform::Context, std::string>> result;
};

void* make_context(void* data) {
    pthread_setname_np(pthread_self(), "context");
    auto* job = static_cast<ContextJob*>(data);
    job->result = generate_context();
    return nullptr;
}

// The configuration is made on a thread of its own with an explicit 8 MiB stack, which the
// main thread joins at once, so that its depth never depends on how the main thread's
// stack was set up.
platform::Context context_on_big_stack() {
    ContextJob job;
    pthread_attr_t attr;
    pthread_t thread{};
    bool created = pthread_attr_init(&attr) == 0 &&
                   pthread_attr_setstacksize(&attr, kContextStackSize) == 0 &&
                   pthread_create(&thread, &attr, make_context, &job) == 0;
    pthread_attr_destroy(&attr);
    if (!created) {
        platform::fatal("unable to create thread with 8MiB stack");
    }
    pthread_join(thread, nullptr);
    if (!job.result || !*job.result) {
        std::fprintf(stderr, "brindle: the generated context failed during creation: %s\n",
                     job.result ? job.result->error().c_str() : "no context");
        std::fflush(stderr);
        std::_Exit(101);
    }
    return std::move(**job.result);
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

platform::App build_application() {
    platform::Builder builder;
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

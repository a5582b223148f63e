// The yardstick of the start-up benchmark: the smallest WebKitGTK program that shows a
// page from memory. It shows the HTML file named on its command line (read before any
// window exists), prints the CLOCK_MONOTONIC nanoseconds at which the page had painted
// (two animation frames after the load finished, the same measure the test driver uses)
// and exits.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace {

long long monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void painted(GObject* view, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                            result, &error);
    std::printf("%lld\n", monotonic_ns());
    std::fflush(stdout);
    if (value != nullptr) {
        g_object_unref(value);
    }
    if (error != nullptr) {
        g_error_free(error);
    }
    gtk_main_quit();
}

void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) {
        return;
    }
    const char* body =
        "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));";
    webkit_web_view_call_async_javascript_function(view, body, -1, nullptr, nullptr, nullptr,
                                                   nullptr, painted, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <page.html>\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::ostringstream html;
    html << in.rdbuf();
    std::string page = html.str();

    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Brindle");
    GtkWidget* view = webkit_web_view_new();
    gtk_widget_set_size_request(view, 620, 380);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), "about:blank");
    gtk_main();
    return 0;
}

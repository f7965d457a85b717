// The web view's engine on the desktop: a WebKitGTK view placed as a child of
// the host window's fixed container at its view's frame.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "ui/WebViewBackend.h"

typedef struct _WebKitWebView WebKitWebView;

class WebKitBackend final : public WebViewBackend {
  public:
    // parent: the container the page is placed in (points times scale gives
    // its pixels).
    WebKitBackend(GtkFixed* parent, double scale);
    ~WebKitBackend() override;
    WebKitBackend(const WebKitBackend&) = delete;
    WebKitBackend& operator=(const WebKitBackend&) = delete;

    void setClient(WebViewBackendClient* client) override { client_ = client; }
    void loadURL(const std::string& url) override;
    void loadHTMLString(const std::string& html, const std::string& baseURL) override;
    void stopLoading() override;
    void reload() override;
    void goBack() override;
    void goForward() override;
    bool canGoBack() const override;
    bool canGoForward() const override;
    bool isLoading() const override;
    std::string currentURL() const override;
    std::string evaluateJavaScript(const std::string& script) override;
    bool snapshot(WebSnapshot* out) override;
    void setScalesPageToFit(bool on) override;
    void place(double x, double y, double width, double height, bool visible) override;
    // The page gets an ephemeral store of its own (the view is made again,
    // which only a view that has loaded nothing yet allows).
    void useOwnCookieStore() override;
    void clearOwnCookies() override;

    WebKitWebView* webView() const { return view_; }

    // How long a script or a snapshot may take before it answers nothing.
    static constexpr int kWaitMs = 5000;
    // Nonzero while a script or snapshot waits on the GLib context: the host's
    // run-loop source stays quiet then, so no pass runs re-entrantly.
    static int waitingDepth();

  private:
    static gboolean onDecidePolicy(WebKitWebView*, void* decision, int type, gpointer self);
    static void onLoadChanged(WebKitWebView*, int event, gpointer self);
    static gboolean onLoadFailed(WebKitWebView*, int event, gchar* uri, GError* error, gpointer self);
    // Runs the GLib context until done is set or the wait ends.
    static void waitFor(const bool& done);
    // Makes the engine's view (ephemeral: with a store of its own) and
    // connects it; drops the one before.
    void makeView(bool ephemeral);

    WebKitWebView* view_ = nullptr;
    GtkFixed* parent_ = nullptr;
    double scale_ = 1;
    WebViewBackendClient* client_ = nullptr;
    bool failed_ = false;
    bool ownStore_ = false;
};

// The web views: the app's own scheme serving the embedded page under its
// security policy, the injected bridge, the message handler that turns page
// calls into commands, event delivery, and the rule that a view never
// leaves the app's origin.
#include <libsoup/soup.h>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/bridge_script.hpp"
#include "app/embedded_assets.hpp"
#include "commands/command_text.hpp"
#include "commands/dispatcher.hpp"
#include "commands/window_commands.hpp"
#include "services/fsperm.hpp"
#include "shell/assets.hpp"
#include "shell/window_sink.hpp"
#include "vlmx/log.hpp"

namespace app {

namespace {

// Answers one request for the app's scheme: the path picks an embedded asset, which is
// decompressed and handed to WebKit as a stream. A path without an asset and a failed
// decompression end in the same error branch, each with its own text.
void serve(WebKitURISchemeRequest* request, gpointer) {
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    const std::string path = assets::request_path(raw_path ? raw_path : "");
    const assets::Asset* asset = assets::find(embedded_assets(), path);
    auto body = asset ? assets::decompress(*asset) : std::unexpected(std::string("no page is built in"));
    if (!body) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, body.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The body moves to the heap so that the GBytes can point at it without a copy. The bytes own
    // the string from here on and delete it with their last reference, which may be after this
    // function returns.
    auto* text = new std::string(std::move(*body));
    GBytes* bytes = g_bytes_new_with_free_func(
        text->data(), text->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, text);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(text->size()));
    const std::string type(assets::mime_type(asset->path));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (assets::is_html(asset->path)) {
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    std::string(assets::content_security_policy()).c_str());
    }
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    // The response, its stream and the bytes each keep what they need alive, so the local
    // references can go as soon as the request is finished.
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

bool opens_outside(const std::string& uri) {
    return uri.starts_with("https://") || uri.starts_with("http://") || uri.starts_with("mailto:") ||
           uri.starts_with("tel:");
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer) {
    // Response decisions are left to WebKit's default. This has to come before the cast below,
    // since a response decision is not a navigation decision.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* raw = webkit_uri_request_get_uri(request);
    const std::string uri = raw ? raw : "";
    // Only a navigation of the view itself may proceed. A request for a new window reaches this
    // function under another type and is refused even when it names the app's own origin.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && bridge::is_app_origin(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Everything else stays out of the view: a link the user followed to a
    // web address opens in the system's handler, the rest (dropped files,
    // scripted navigation, new windows of any other kind) goes nowhere.
    const bool followed =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
        webkit_navigation_action_is_user_gesture(action);
    if (followed && opens_outside(uri)) {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
            vlmx::log::warn("loomtone_lib::opener", "could not open {}: {}", uri, error->message);
            g_error_free(error);
        }
    }
    // The view ignores the navigation whether or not the system's handler could be started; TRUE
    // tells WebKit that the decision has been made here.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Returning no widget makes WebKit drop the request for another view, so a page cannot get a
// window that lacks the handlers set in create_web_window.
GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Wraps a result in the envelope sent to the page. A value is spliced in as it stands and so must
// already be JSON: 7 gives {"ok":true,"value":7}. A failure is plain text and gets quoted here;
// bytes that are not valid UTF-8 are replaced, where the default error handler would throw.
std::string reply_text(const shell::CommandResult& result) {
    if (result) return "{\"ok\":true,\"value\":" + *result + "}";
    return "{\"ok\":false,\"error\":" +
           nlohmann::json(result.error()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
           "}";
}

// Settles the page's promise; may be called on any thread.
struct PendingReply {
    // Both are references of our own, taken in reply_for, because the answer may come long after
    // the signal handler has returned.
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

// Turns WebKit's reply object into a function that can be copied and called from any thread. All
// copies share one PendingReply, and everything that touches WebKit or JavaScript objects is
// posted to the main thread.
shell::Reply reply_for(WebKitScriptMessageReply* reply, JSCValue* message) {
    auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                     JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
    // Released on the main thread, whichever thread drops the last copy.
    auto holder = std::shared_ptr<PendingReply>(pending, [](PendingReply* p) {
        post_to_main([p] {
            webkit_script_message_reply_unref(p->reply);
            g_object_unref(p->context);
            delete p;
        });
    });
    return [holder](shell::CommandResult result) {
        // The text is made on the calling thread, the JavaScript value on the main one. The posted
        // task holds its own copy of the holder, so the reply and context outlive the caller's
        // function object.
        post_to_main([holder, text = reply_text(result)] {
            JSCValue* value = jsc_value_new_string(holder->context, text.c_str());
            webkit_script_message_reply_return_value(holder->reply, value);
            g_object_unref(value);
        });
    };
}

void run_plugin_command(WebWindow& caller, const std::string& name, const nlohmann::json& args,
                        const shell::Reply& reply) {
    // The grant depends on the calling window's label as well as on the command, and is checked
    // before any argument is read.
    if (!bridge::plugin_granted(name, caller.label)) {
        reply(std::unexpected(fmt::format("{} not allowed on window \"{}\"", name, caller.label)));
        return;
    }
    if (name == "plugin:event|listen") {
        const auto event = args.find("event");
        const auto handler = args.find("handler");
        // The handler has to be a non-negative whole number: 12 passes, while -1, 1.5 and "12" are
        // refused.
        if (event == args.end() || !event->is_string() || handler == args.end() ||
            !handler->is_number_unsigned()) {
            reply(std::unexpected(std::string("invalid args for command listen")));
            return;
        }
        const auto id = caller.listeners.listen(event->get<std::string>(), handler->get<std::uint64_t>());
        // A decimal number is already valid JSON, so the id goes back without quoting. The page
        // passes it as eventId to unlisten.
        reply(std::to_string(id));
        return;
    }
    if (name == "plugin:event|unlisten") {
        const auto event = args.find("event");
        const auto id = args.find("eventId");
        // Arguments that do not fit are skipped quietly: unlisten answers null whether or not
        // anything was removed.
        if (event != args.end() && event->is_string() && id != args.end() && id->is_number_unsigned()) {
            caller.listeners.unlisten(event->get<std::string>(), id->get<std::uint64_t>());
        }
        reply(std::string("null"));
        return;
    }
    if (name == "plugin:window|start_dragging") {
        // The page's message carries no GDK event, so the pointer's screen position is queried now
        // and the drag begins as if the first mouse button were held there.
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(caller.window));
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        gint x = 0;
        gint y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(caller.window, 1, x, y, GDK_CURRENT_TIME);
        reply(std::string("null"));
        return;
    }
    if (name == "plugin:window|set_size") {
        const auto size = args.find("value");
        if (size != args.end() && size->is_object()) {
            // A missing side reads as 0 and leaves the window as it is. With only a width of 360,
            // the height becomes 0, nothing is resized and the answer is still null.
            const int width = size->value("width", 0);
            const int height = size->value("height", 0);
            if (width > 0 && height > 0) gtk_window_resize(caller.window, width, height);
        }
        reply(std::string("null"));
        return;
    }
    // Reached by a plugin command that is granted to the window but has no branch above.
    reply(std::unexpected(fmt::format("{} is not available", name)));
}

// Entry point for every call from a page. It checks the origin, reads the command text, then tries
// the window commands, the plugin commands and the dispatcher in that order; the first that claims
// the name answers. The reply function is made first so that refusals take the same path to the
// page as results.
void on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* caller = static_cast<WebWindow*>(data);
    const shell::Reply answer = reply_for(reply, value);
    // Only the app's own page may call anything.
    const char* uri = webkit_web_view_get_uri(caller->view);
    if (!uri || !bridge::is_app_origin(uri)) {
        answer(std::unexpected(std::string("This page may not call Vellumix.")));
        return;
    }
    // A message that is not a string is treated as empty text. The string returned by
    // JavaScriptCore is a copy that belongs to us, hence the g_free.
    gchar* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    const std::string text = raw ? raw : "";
    g_free(raw);
    auto message = commands::read_command_text(text);
    if (!message) {
        answer(std::unexpected(std::string("The command could not be read.")));
        return;
    }
    const std::string name = std::move(message->name);
    nlohmann::json args = std::move(message->args);
    // Missing or odd arguments become an empty object, so each command below can look up its
    // fields without checking the outer type.
    if (!args.is_object()) args = nlohmann::json::object();
    if (commands::is_window_command(name)) {
        run_window_command(*caller, name, args, answer);
    } else if (bridge::is_plugin_command(name)) {
        // A dispatcher that is not set up yet counts as not knowing the name, and the page gets
        // the not-found text. When there is one, it may answer later and from another thread,
        // which reply_for allows.
        run_plugin_command(*caller, name, args, answer);
    } else if (the_app().commands && the_app().commands->knows(name)) {
        the_app().commands->dispatch(name, std::move(args), answer);
    } else {
        answer(std::unexpected(commands::not_found(name)));
    }
}

// TRUE stops GTK from destroying the window. That keeps the view, its page and the pointers held
// by the signal handlers valid, and lets the window be shown again.
gboolean hide_instead_of_closing(GtkWidget* widget, GdkEvent*, gpointer) {
    gtk_widget_hide(widget);
    return TRUE;
}

// Mirrors the widget's visibility into a field that the window host can read without calling GTK.
void track_visibility(GtkWidget* widget, GParamSpec*, gpointer data) {
    static_cast<WebWindow*>(data)->visible.store(gtk_widget_get_visible(widget));
}

// Only the iconified bit matters here; FALSE lets GTK go on handling the event.
gboolean track_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    static_cast<WebWindow*>(data)->minimised.store((event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) !=
                                                   0);
    return FALSE;
}

// Listener ids and handler numbers belong to the page that registered them. They are dropped when
// a new load starts, or deliver_event would call handlers the next page never set up.
void forget_listeners_on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_STARTED) static_cast<WebWindow*>(data)->listeners.clear();
}

}  // namespace

std::vector<std::filesystem::path> web_storage_folders() {
    // WebKit names them after the program.
    return {std::filesystem::path(g_get_user_cache_dir()) / g_get_prgname(),
            std::filesystem::path(g_get_user_data_dir()) / g_get_prgname()};
}

// The one context shared by all views, made on the first call and kept for the rest of the run.
WebKitWebContext* web_context() {
    static WebKitWebContext* context = [] {
        // The web view keeps its caches and site data (the HSTS list among
        // them) there; they are private like the rest of what the program
        // writes, old files included.
        for (const auto& folder : web_storage_folders()) {
            // The folders are restricted before the context exists, so they are already private
            // when WebKit starts writing to them.
            fsperm::restrict_dir(folder, true);
            fsperm::restrict_tree(folder);
        }
        WebKitWebContext* made = webkit_web_context_new();
        webkit_web_context_register_uri_scheme(made, std::string(assets::kScheme).c_str(), serve, nullptr,
                                               nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(made);
        // Marking the scheme secure keeps its content from counting as mixed content; marking it
        // CORS-enabled lets requests to it take part in cross-origin checks.
        webkit_security_manager_register_uri_scheme_as_secure(security, std::string(assets::kScheme).c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                    std::string(assets::kScheme).c_str());
        return made;
    }();
    return context;
}

// Builds a window and its view, starts the page and files the result under its label. The bridge,
// the settings and the policy handlers are all in place before the load starts. The window is not
// shown here, only the view inside it.
WebWindow& create_web_window(std::string label, std::string address, const char* title, int width, int height,
                             int min_width, int min_height) {
    auto owned = std::make_unique<WebWindow>();
    // Signal handlers keep this address. It stays valid when the owning pointer moves into the
    // table at the end, since the object itself does not move.
    WebWindow& win = *owned;
    win.label = std::move(label);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Injected before the page's own scripts run, so they find the bridge ready. Frames inside the
    // page do not get it.
    WebKitUserScript* script =
        webkit_user_script_new(std::string(bridge_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // The name after the double colon has to equal kMessageHandler, or messages never reach
    // on_message. Connecting before registering leaves no moment when a message could arrive
    // unheard.
    g_signal_connect(content, "script-message-with-reply-received::vlmx", G_CALLBACK(on_message), &win);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, std::string(kMessageHandler).c_str(), nullptr);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    if (win.label == shell::kMainLabel) {
        // The main page is mostly still, with a few small parts that follow
        // the live status: painting those parts in software costs far less
        // than compositing whole frames, above all where GL is itself
        // software (virtual machines, remote and headless sessions). The
        // overlays, with their see-through edges, keep the default.
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }

    // The context and the content manager can only be given at construction, so the view is made
    // with g_object_new. It takes its own references, and the local ones are dropped right after.
    win.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(),
                                            "user-content-manager", content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_signal_connect(win.view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    g_signal_connect(win.view, "create", G_CALLBACK(refuse_new_view), nullptr);
    g_signal_connect(win.view, "load-changed", G_CALLBACK(forget_listeners_on_load), &win);

    win.window = GTK_WINDOW(gtk_application_window_new(the_app().gtk));
    gtk_window_set_title(win.window, title);
    gtk_window_set_default_size(win.window, width, height);
    GdkGeometry geometry{};
    geometry.min_width = min_width;
    geometry.min_height = min_height;
    gtk_window_set_geometry_hints(win.window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(win.window, GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(win.window), GTK_WIDGET(win.view));
    gtk_widget_show(GTK_WIDGET(win.view));
    g_signal_connect(win.window, "delete-event", G_CALLBACK(hide_instead_of_closing), nullptr);
    g_signal_connect(win.window, "notify::visible", G_CALLBACK(track_visibility), &win);
    g_signal_connect(win.window, "window-state-event", G_CALLBACK(track_state), &win);

    const std::string uri = std::string(assets::kOrigin) + address;
    webkit_web_view_load_uri(win.view, uri.c_str());
    // Labels must be unique: a second window with the same label would replace this entry and
    // destroy the WebWindow that the first one's handlers point to.
    auto& slot = the_app().windows[win.label];
    slot = std::move(owned);
    return *slot;
}

// Sends an event to the listeners of one window, or of all windows when the label is empty. Each
// listener gets a script of its own. Must run on the main thread, as it reads the window table and
// calls WebKit.
void deliver_event(std::string_view label, std::string_view event, const std::string& payload_json) {
    for (auto& [name, win] : the_app().windows) {
        if (!label.empty() && name != label) continue;
        for (const auto& [id, handler] : win->listeners.of(event)) {
            // For handler 12, id 3, event "status" and payload {"a":1}, the call reads
            // __VLMX_DELIVER__(12, {event: "status", id: 3, payload: {"a":1}}). The payload goes
            // in unquoted and must be valid JSON. The test in front skips a page where the
            // function is not defined.
            const std::string script = fmt::format(
                "window.__VLMX_DELIVER__ && window.__VLMX_DELIVER__({}, {{event: {}, id: {}, payload: {}}});",
                handler, nlohmann::json(std::string(event)).dump(), id, payload_json);
            webkit_web_view_evaluate_javascript(win->view, script.c_str(), static_cast<gssize>(script.size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
        }
    }
}

}  // namespace app

// A panel for the display tests: the StatusNotifierWatcher and host on the
// session bus. It answers line commands on standard input with one JSON
// line each: "wait" (an item registered), "props" (its title, tooltip,
// icon sizes and menu path), "menu" (the dbusmenu layout), "click LABEL"
// (clicks the item with that label), "activate X Y" (a left click).
#include <gio/gio.h>

#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

// GDBus checks incoming calls and property reads against this description before the two watcher
// callbacks run, so a name or signature missing here never reaches them. A method or property
// added to the callbacks must be declared here as well.
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)xml";

// Set once in main before the loop starts. The callbacks and the commands all run on the main
// thread, so these globals need no lock.
GDBusConnection* g_bus = nullptr;
GMainLoop* g_loop = nullptr;
// Empty until an item registers, and a later registration replaces it. Every call to the item is
// addressed to this name, so "wait" belongs before the other commands.
std::string g_item;  // the registered item's bus name

// The flush matters because standard output is a pipe in the tests, whose script blocks until the
// line arrives. dump() without an indent escapes line breaks inside strings, so one answer stays
// one line.
void answer(const nlohmann::json& line) { std::cout << line.dump() << std::endl; }

void on_watcher_call(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
        const char* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        // An item may register with an object path instead of a bus name. A path such as
        // "/StatusNotifierItem" cannot be called as a destination, so the caller's own bus name is
        // stored instead.
        g_item = service[0] == '/' ? sender : service;
    }
    // Both methods get the same empty reply; registering a host changes nothing, since this
    // program already reports itself as the host.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_watcher_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                              GError**, gpointer) {
    const std::string_view p = name;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    const char* items[] = {g_item.c_str(), nullptr};
    // What remains is the list of items. With none registered the length 0 yields an empty array
    // rather than one holding an empty string.
    return g_variant_new_strv(items, g_item.empty() ? 0 : 1);
}

// Blocks for at most 5 s. A floating `args` is consumed, and the caller must unref the reply. On
// failure it returns null and overwrites `error`; on success it leaves `error` alone, so a string
// shared by several calls keeps the last failure.
GVariant* call(const char* path, const char* interface, const char* method, GVariant* args,
               std::string& error) {
    GError* failure = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(g_bus, g_item.c_str(), path, interface, method, args,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &failure);
    if (!reply) {
        error = failure->message;
        g_error_free(failure);
    }
    return reply;
}

GVariant* item_property(const char* name, std::string& error) {
    GVariant* reply = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), error);
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    // Get wraps its result in a variant. Unpacking takes a reference of its own, so the value
    // outlives the reply and the caller must unref it.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

// Asks the item afresh each time. A failure comes back as an empty path and its message is
// dropped, so "props" then shows an empty "menu" without an "error" from this read.
std::string menu_path() {
    std::string error;
    GVariant* menu = item_property("Menu", error);
    if (!menu) return "";
    std::string path = g_variant_get_string(menu, nullptr);
    g_variant_unref(menu);
    return path;
}

// One layout node (ia{sv}av) as {id, label, type, enabled, toggle, shortcut, children}.
nlohmann::json layout_node(GVariant* node) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    // The @ formats hand over new references to the two containers, which are released at the end.
    // Properties the item leaves out stay absent from the JSON, so readers need defaults.
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    nlohmann::json out{{"id", id}};
    GVariantIter iter;
    g_variant_iter_init(&iter, props);
    const char* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        const std::string_view k = key;
        if (k == "label" || k == "type" || k == "toggle-type" || k == "children-display") {
            out[key] = g_variant_get_string(value, nullptr);
        } else if (k == "enabled") {
            out[key] = static_cast<bool>(g_variant_get_boolean(value));
        } else if (k == "toggle-state") {
            out[key] = g_variant_get_int32(value);
        } else if (k == "shortcut") {
            // The shortcut is a nested array, kept as GVariant text without type annotations, such
            // as [['Super', 'q']], which the tray test compares literally.
            gchar* text = g_variant_print(value, FALSE);
            out[key] = text;
            g_free(text);
        }
        g_variant_unref(value);
    }
    nlohmann::json kids = nlohmann::json::array();
    GVariantIter child_iter;
    g_variant_iter_init(&child_iter, children);
    GVariant* child = nullptr;
    while (g_variant_iter_next(&child_iter, "v", &child)) {
        // Each child is a variant holding a node of the same shape, already unwrapped by the "v"
        // format, so the recursion can take it directly.
        kids.push_back(layout_node(child));
        g_variant_unref(child);
    }
    if (!kids.empty()) out["children"] = kids;
    g_variant_unref(props);
    g_variant_unref(children);
    return out;
}

nlohmann::json layout(std::string& error) {
    const std::string path = menu_path();
    // Parent 0 is the root, depth -1 asks for all levels, and the empty name list asks for all
    // properties. A failed call gives a JSON null, which callers must check before searching.
    GVariant* reply = call(path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), error);
    if (!reply) return nullptr;
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    nlohmann::json out = layout_node(root);
    out["revision"] = revision;
    g_variant_unref(root);
    g_variant_unref(reply);
    return out;
}

// Searches depth first, a node before its children, and returns the first match, so a repeated
// label finds the earliest one. The pointer leads into `node`'s tree and is valid only while that
// tree lives. An empty label matches the first node without one.
const nlohmann::json* find_label(const nlohmann::json& node, const std::string& label) {
    if (node.value("label", "") == label) return &node;
    if (node.contains("children")) {
        for (const auto& child : node["children"]) {
            if (const auto* found = find_label(child, label)) return found;
        }
    }
    return nullptr;
}

// Every branch sends exactly one answer, failures and unknown commands included, because the
// script reads one line per request and would otherwise hang or pair answers with the wrong
// requests.
void run(const std::string& line) {
    std::string error;
    if (line == "wait") {
        // Up to 20 s for the item to register.
        for (int i = 0; i < 400 && g_item.empty(); ++i) {
            // This runs inside the main loop's input callback, so the registration call can only
            // be delivered by iterating the context here. The iteration does not block; the 50 ms
            // sleep paces it, 400 rounds making the 20 s.
            g_main_context_iteration(nullptr, FALSE);
            g_usleep(50000);
        }
        answer({{"registered", !g_item.empty()}});
    } else if (line == "props") {
        nlohmann::json out;
        // Each property is read on its own, so one that fails is left out while the rest are still
        // reported, with the last failure under "error".
        if (GVariant* title = item_property("Title", error)) {
            out["title"] = g_variant_get_string(title, nullptr);
            g_variant_unref(title);
        }
        if (GVariant* tip = item_property("ToolTip", error)) {
            const char* icon = nullptr;
            GVariant* pixmaps = nullptr;
            const char* head = nullptr;
            const char* body = nullptr;
            g_variant_get(tip, "(&s@a(iiay)&s&s)", &icon, &pixmaps, &head, &body);
            // Both strings point into `tip`, so they are copied into the JSON array before it is
            // released.
            out["tooltip"] = {head, body};
            g_variant_unref(pixmaps);
            g_variant_unref(tip);
        }
        if (GVariant* icon = item_property("IconPixmap", error)) {
            nlohmann::json sizes = nlohmann::json::array();
            GVariantIter iter;
            g_variant_iter_init(&iter, icon);
            gint32 w = 0;
            gint32 h = 0;
            GVariant* bytes = nullptr;
            while (g_variant_iter_next(&iter, "(ii@ay)", &w, &h, &bytes)) {
                gsize count = 0;
                const auto* data = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &count, 1));
                std::size_t opaque = 0;
                // Pixels are four bytes each, ARGB in network byte order, so data[i] is the alpha
                // byte. Partly transparent pixels count too: a 22x22 icon has 1936 bytes and gives
                // at most 484.
                for (gsize i = 0; i + 3 < count; i += 4) opaque += data[i] > 0 ? 1 : 0;
                sizes.push_back({{"width", w}, {"height", h}, {"bytes", count}, {"drawn", opaque}});
                g_variant_unref(bytes);
            }
            out["icon"] = sizes;
            g_variant_unref(icon);
        }
        if (GVariant* menu = item_property("ItemIsMenu", error)) {
            out["itemIsMenu"] = static_cast<bool>(g_variant_get_boolean(menu));
            g_variant_unref(menu);
        }
        out["menu"] = menu_path();
        if (!error.empty()) out["error"] = error;
        answer(out);
    } else if (line == "menu") {
        nlohmann::json out = layout(error);
        if (!error.empty()) out = {{"error", error}};
        answer(out);
    } else if (line.starts_with("click ")) {
        // Fetches the layout anew so that the id belongs to the current menu. The label is
        // everything after the six characters of "click ", spaces included. If the layout call
        // fails, the answer is still "no item".
        const nlohmann::json tree = layout(error);
        const nlohmann::json* item = tree.is_null() ? nullptr : find_label(tree, line.substr(6));
        if (!item) {
            answer({{"error", "no item " + line.substr(6)}});
            return;
        }
        GVariant* reply =
            call(menu_path().c_str(), "com.canonical.dbusmenu", "Event",
                 g_variant_new("(isvu)", (*item)["id"].get<gint32>(), "clicked", g_variant_new_int32(0), 0u),
                 error);
        if (reply) g_variant_unref(reply);
        // True means that the item answered the event without an error; whether the click had its
        // effect shows only in a later "menu".
        answer({{"clicked", error.empty()}, {"error", error}});
    } else if (line.starts_with("activate ")) {
        int x = 0;
        int y = 0;
        // Skips the nine characters of "activate ": "activate 900 10" gives x 900 and y 10. A
        // coordinate that is missing or unreadable stays 0.
        std::sscanf(line.c_str() + 9, "%d %d", &x, &y);
        GVariant* reply = call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                               g_variant_new("(ii)", x, y), error);
        if (reply) g_variant_unref(reply);
        answer({{"activated", error.empty()}, {"error", error}});
    } else {
        answer({{"error", "unknown command " + line}});
    }
}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer) {
    gchar* text = nullptr;
    gsize length = 0;
    // Takes one line per call; further lines already buffered in the channel trigger the watch
    // again. End of input or a read error stops the loop, so the panel ends with status 0 when the
    // script closes its pipe.
    if (g_io_channel_read_line(channel, &text, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
        g_main_loop_quit(g_loop);
        return G_SOURCE_REMOVE;
    }
    std::string line(text, length);
    g_free(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // A blank line gets no answer.
    if (!line.empty()) run(line);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
    GError* error = nullptr;
    g_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!g_bus) {
        std::fprintf(stderr, "no session bus: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    // No setter is needed, as every property in the description is read-only.
    static const GDBusInterfaceVTable vtable{on_watcher_call, on_watcher_property, nullptr, {}};
    // The object is registered before the name is requested, so a program that reacts to the
    // name's appearance finds the watcher there. Its callbacks run only once the main context is
    // iterated.
    g_dbus_connection_register_object(g_bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, nullptr,
                                      nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(g_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned) g_variant_unref(owned);
    // Sent before any command is read, so a script must take this line first or its later answers
    // are off by one.
    answer({{"watching", owned != nullptr}});
    g_loop = g_main_loop_new(nullptr, FALSE);
    GIOChannel* in = g_io_channel_unix_new(0);
    // The hang-up condition wakes the callback when the other end closes without sending more,
    // which lets the loop end.
    g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_stdin, nullptr);
    g_main_loop_run(g_loop);
    return 0;
}

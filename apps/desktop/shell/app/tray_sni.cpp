// The tray as a StatusNotifierItem: the item object on the session bus with
// its icon, title and tooltip, the menu exported through dbusmenu, and the
// registration with the panel's watcher. A left click arrives as
// Activate(x, y) and opens the popover at that point.
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <libdbusmenu-gtk/menuitem.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/popover.hpp"
#include "app/shortcut_service.hpp"
#include "app/tray_surface.hpp"

namespace app {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// GDBus checks incoming calls and property reads against this description, so each type here must
// match what property() returns, and a new method needs a branch in on_method.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// dbusmenu labels mark mnemonics with "_"; a name's own underscores stay.
std::string menu_label(const std::string& label) {
    // Doubling keeps the character visible: "my_mic" becomes "my__mic" instead of losing its
    // underscore to a mnemonic.
    std::string escaped;
    for (const char c : label) {
        escaped += c;
        if (c == '_') escaped += '_';
    }
    return escaped;
}

// The id attached to the item is all that a click carries; handle_menu_event turns it into an
// action.
void on_item_activated(DbusmenuMenuitem* item, guint, gpointer) {
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "vlmx-id"));
    if (id) handle_menu_event(id);
}

// Returns a new reference that the caller must release once a parent has taken the item.
DbusmenuMenuitem* dbusmenu_item_of(const tray::MenuItem& model) {
    using Kind = tray::MenuItem::Kind;
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    if (model.kind == Kind::Separator) {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
        // A separator ends here, without label, id or click handler.
        return item;
    }
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, menu_label(model.label).c_str());
    // Items are enabled by default, so only the disabled state has to be written.
    if (!model.enabled) dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, FALSE);
    if (model.kind == Kind::Check) {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                       DBUSMENU_MENUITEM_TOGGLE_CHECK);
        dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                           model.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                         : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
    }
    // A key equivalent that is no valid key combination is left off.
    if (!model.key_equivalent.empty()) {
        if (const auto accel = accelerator_for(model.key_equivalent))
            dbusmenu_menuitem_property_set_shortcut_string(item, accel->c_str());
    }
    if (model.kind == Kind::Submenu) {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                       DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
        for (const auto& child : model.children) {
            // Submenus nest to any depth through this recursion. The parent takes its own
            // reference on append, so the local one is dropped right after.
            DbusmenuMenuitem* made = dbusmenu_item_of(child);
            dbusmenu_menuitem_child_append(item, made);
            g_object_unref(made);
        }
        return item;
    }
    // The item owns a copy of the id and frees it with itself, so a later click does not depend on
    // the model still existing. Submenu parents returned above and carry no id.
    g_object_set_data_full(G_OBJECT(item), "vlmx-id", g_strdup(model.id.c_str()), g_free);
    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated), nullptr);
    return item;
}

// Exports the item object and owns its bus name for its whole life; showing and hiding only change
// the view and the registration with the watcher. Registration needs two events that can come in
// either order, the name being acquired and show() being called, so both paths end in
// register_with_watcher and the flags decide which of them sends the request.
class StatusNotifierItem final : public TraySurface {
public:
    // Takes its own reference on the bus, so the caller may release its own afterwards. The
    // process id in the name keeps two running processes from asking for the same one.
    explicit StatusNotifierItem(GDBusConnection* bus)
        : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
          name_(fmt::format("org.kde.StatusNotifierItem-{}-1", getpid())) {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        // The third entry would be the property setter; it is null because every property is
        // declared read-only.
        static const GDBusInterfaceVTable vtable{
            &StatusNotifierItem::on_method, &StatusNotifierItem::on_property, nullptr, {}};
        // Registered before the name is requested, so a panel that sees the name already finds the
        // object behind it. The raw pointer handed over as user data stays valid because the
        // destructor unregisters the object.
        object_id_ = g_dbus_connection_register_object(bus_, kItemPath, node->interfaces[0], &vtable, this,
                                                       nullptr, nullptr);
        g_dbus_node_info_unref(node);
        // The answer comes later through the main loop, so named_ is still false when the
        // constructor returns.
        owner_id_ =
            g_bus_own_name_on_connection(bus_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                         &StatusNotifierItem::on_name_acquired, nullptr, this, nullptr);
        menu_ = dbusmenu_server_new(kMenuPath);
    }
    // The name and the object are given up while the bus reference is still held, since both
    // belong to that connection.
    ~StatusNotifierItem() override {
        g_object_unref(menu_);
        g_bus_unown_name(owner_id_);
        g_dbus_connection_unregister_object(bus_, object_id_);
        g_object_unref(bus_);
    }

    void show(const TrayView& view) override {
        // Stored before any signal goes out, because property reads are answered from this copy.
        view_ = view;
        // The whole menu is made again from the snapshot every time.
        DbusmenuMenuitem* root = dbusmenu_menuitem_new();
        for (const auto& model : view_.menu) {
            DbusmenuMenuitem* made = dbusmenu_item_of(model);
            dbusmenu_menuitem_child_append(root, made);
            g_object_unref(made);
        }
        // The server keeps its own reference to the new root, so the local one is released next.
        dbusmenu_server_set_root(menu_, root);
        g_object_unref(root);
        // These signals carry no values; they tell the panel to read the properties again. The
        // null destination broadcasts them.
        for (const char* signal : {"NewIcon", "NewToolTip", "NewTitle"}) {
            g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, signal, nullptr, nullptr);
        }
        // If the name is not ours yet, the call below returns without sending and on_name_acquired
        // completes the registration.
        wanted_ = true;
        register_with_watcher();
    }
    // A watcher that comes back later needs to hear of the item again.
    void hide() override {
        // The object stays exported and named_ stays true, so the next show() can register at
        // once.
        wanted_ = false;
        registered_ = false;
    }

private:
    // Once the item's name is ours and it is to be shown.
    void register_with_watcher() {
        // For example, show() before the name arrives stops at named_, the acquired name then
        // sends the request, and the next show() stops at registered_.
        if (!named_ || !wanted_ || registered_) return;
        // Set when the request is sent, not when it is answered: the call has no callback, so the
        // main thread does not wait for the watcher.
        registered_ = true;
        g_dbus_connection_call(bus_, kWatcher, "/StatusNotifierWatcher", kWatcher,
                               "RegisterStatusNotifierItem", g_variant_new("(s)", name_.c_str()), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }

    static void on_name_acquired(GDBusConnection*, const char*, gpointer self) {
        auto* item = static_cast<StatusNotifierItem*>(self);
        item->named_ = true;
        item->register_with_watcher();
    }

    GVariant* pixmaps() const {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
        const auto bytes = view_.image.network_argb();
        // The bytes are copied into the variant, so the local vector may go out of scope. The last
        // argument is the size of one element.
        GVariant* data = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
        // The "@" inserts the ready-made variant as it is, and the builder takes over its floating
        // reference. The list holds a single picture, in the size that was drawn.
        g_variant_builder_add(&list, "(ii@ay)", view_.image.size, view_.image.size, data);
        return g_variant_builder_end(&list);
    }

    GVariant* tooltip() const {
        // The first line is the tooltip's title, the rest its text.
        const auto cut = view_.tooltip.find('\n');
        // Without a line break the cut is npos, so the whole tooltip becomes the title and the
        // text stays empty. "A\nB" gives the title "A" and the text "B".
        const std::string title = view_.tooltip.substr(0, cut);
        const std::string rest = cut == std::string::npos ? "" : view_.tooltip.substr(cut + 1);
        GVariantBuilder none;
        g_variant_builder_init(&none, G_VARIANT_TYPE("a(iiay)"));
        // The format consumes the builder, which ends as an array without pictures.
        return g_variant_new("(sa(iiay)ss)", "", &none, title.c_str(), rest.c_str());
    }

    // Answers from the view stored last, so a read between two updates sees one consistent
    // snapshot. Exact names are tested first and the suffix test comes after them; otherwise it
    // would catch IconPixmap too.
    GVariant* property(const char* name) const {
        const std::string_view p = name;
        if (p == "Category") return g_variant_new_string("ApplicationStatus");
        if (p == "Id") return g_variant_new_string("vellumix");
        if (p == "Title") return g_variant_new_string(view_.label.c_str());
        if (p == "Status") return g_variant_new_string("Active");
        if (p == "WindowId") return g_variant_new_int32(0);
        if (p == "IconPixmap") return pixmaps();
        if (p == "ToolTip") return tooltip();
        // False because a left click has an action of its own, which arrives as Activate.
        if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        // The same path the dbusmenu server was made with; the panel follows it to find the menu.
        if (p == "Menu") return g_variant_new_object_path(kMenuPath);
        // The overlay and attention pictures are not used, but a reply must still have the
        // declared array type, which a string would not.
        if (p.ends_with("Pixmap")) return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
        // The properties left over are all declared as strings, so a string is a valid reply for
        // them.
        return g_variant_new_string("");
    }

    static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                 GError**, gpointer self) {
        return static_cast<StatusNotifierItem*>(self)->property(name);
    }

    // SecondaryActivate and Scroll match no branch: they do nothing but still get the reply at the
    // end.
    static void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        const std::string_view m = method;
        if (m == "Activate") {
            gint x = 0;
            gint y = 0;
            g_variant_get(parameters, "(ii)", &x, &y);
            // The click point becomes a rectangle without width or height, so the popover is
            // anchored to the point itself.
            toggle_popover(popover::Rect{static_cast<double>(x), static_cast<double>(y), 0, 0}, false);
        } else if (m == "ContextMenu") {
            // Panels that do not read dbusmenu ask the item to show its menu.
            GtkWidget* menu = gtk_menu_of(static_cast<StatusNotifierItem*>(self)->view_.menu);
            // Every ContextMenu call builds a new menu, so it has to be destroyed once it closes.
            // That waits for an idle callback because GTK can close the menu before the chosen
            // item emits "activate"; destroying it here could lose the click.
            g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                                 g_idle_add_full(
                                     G_PRIORITY_LOW,
                                     +[](gpointer w) -> gboolean {
                                         gtk_widget_destroy(GTK_WIDGET(w));
                                         // Removes the idle source, so the menu is destroyed once
                                         // only.
                                         return G_SOURCE_REMOVE;
                                     },
                                     shell, nullptr);
                             }),
                             nullptr);
            // The menu opens at the pointer; the x and y sent with the call are not read.
            gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
        }
        // Each call is answered, even one that did nothing, so that the caller does not wait for
        // its timeout.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    GDBusConnection* bus_;
    std::string name_;
    guint object_id_ = 0;
    guint owner_id_ = 0;
    DbusmenuServer* menu_ = nullptr;
    TrayView view_;
    // Set once the bus grants the name, and not cleared by hide().
    bool named_ = false;
    // Whether the tray wants this surface visible; show() sets it and hide() clears it.
    bool wanted_ = false;
    // Keeps repeated show() calls, one for each snapshot, from registering again with the same
    // watcher.
    bool registered_ = false;
};

}  // namespace

// The request for the bus name starts here, before the first show().
std::unique_ptr<TraySurface> make_status_notifier_item(GDBusConnection* bus) {
    return std::make_unique<StatusNotifierItem>(bus);
}

}  // namespace app

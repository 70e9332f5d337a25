// The tray menu as a GTK menu, for the status icon's right click and for
// panels that ask the item to show its own menu.
#include "app/shortcut_service.hpp"
#include "app/tray_surface.hpp"

namespace app {

namespace {

void on_activate(GtkMenuItem* item, gpointer) {
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "vlmx-id"));
    if (id) handle_menu_event(id);
}

void show_key_equivalent(GtkWidget* item, const std::string& canonical) {
    const auto accel = accelerator_for(canonical);
    if (!accel) return;
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(accel->c_str(), &key, &mods);
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
    if (GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
}

GtkWidget* gtk_item_of(const tray::MenuItem& model) {
    using Kind = tray::MenuItem::Kind;
    if (model.kind == Kind::Separator) return gtk_separator_menu_item_new();
    GtkWidget* item = model.kind == Kind::Check ? gtk_check_menu_item_new_with_label(model.label.c_str())
                                                : gtk_menu_item_new_with_label(model.label.c_str());
    if (model.kind == Kind::Check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), model.checked);
    gtk_widget_set_sensitive(item, model.enabled);
    if (!model.key_equivalent.empty()) show_key_equivalent(item, model.key_equivalent);
    if (model.kind == Kind::Submenu) {
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), gtk_menu_of(model.children));
    } else {
        g_object_set_data_full(G_OBJECT(item), "vlmx-id", g_strdup(model.id.c_str()), g_free);
        // Connected after the check state is set, so only a click reports.
        g_signal_connect(item, "activate", G_CALLBACK(on_activate), nullptr);
    }
    return item;
}

}  // namespace

GtkWidget* gtk_menu_of(const std::vector<tray::MenuItem>& items) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& model : items) gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_item_of(model));
    gtk_widget_show_all(menu);
    return menu;
}

}  // namespace app

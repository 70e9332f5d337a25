// Another X client for the display tests: grabs the key combination named
// by its argument (a GTK accelerator such as "<Control><Shift>space"),
// prints "held", and keeps it until it is ended.
#include <gtk/gtk.h>
#include <keybinder.h>

#include <cstdio>

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    keybinder_init();
    if (argc < 2 || !keybinder_bind(
                        argv[1], [](const char*, void*) {}, nullptr)) {
        std::puts("refused");
        return 1;
    }
    std::puts("held");
    std::fflush(stdout);
    gtk_main();
}

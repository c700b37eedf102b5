// sandock-gui: edits a profile and starts, watches, stops and resets the worker.
#include <gtk/gtk.h>

#include <cstdlib>

#include "gtk_ui.h"
#include "sandock/error_report.h"
#include "sandock/gui/app.h"
#include "sandock/gui/vbox.h"
#include "sandock/profile_store.h"

using namespace sandock::gui;

int main(int argc, char** argv) {
    // A fatal fault leaves its report in the profile directory and in /tmp/, then ends the program.
    sandock::InstallErrorReport({sandock::ProfileDirectory() + "sandock.error", "/tmp/sandock.error"});
    gtk_init(&argc, &argv);
    ApplyResourceText();

    GtkUi ui;
    Services services = Services::Real();
    GuiApp app(ui, ui, services);
    app.waitRequester().open = [&ui](const std::string& text, int parent) {
        ui.OpenWaitWindow(text, static_cast<WindowId>(parent));
    };
    app.waitRequester().close = [&ui] { ui.CloseWaitWindow(); };
    app.waitRequester().pumpEvents = [&ui] { ui.PumpEvents(); };

    // The splash comes first; the VirtualBox generation is detected right after it. SANDOCK_NO_SPLASH
    // skips the five seconds of splash (automated runs).
    const char* noSplash = std::getenv("SANDOCK_NO_SPLASH");
    if (!(noSplash && *noSplash && *noSplash != '0')) ui.ShowPicture(PictureMode::Splash);
    (void)services.virtualBoxGeneration();  // the copy the application holds keeps the result

    ui.Build();
    ui.ShowWindow(WindowId::Main, true);
    ui.StartTimer(5000);
    app.Startup();

    while (!app.QuitRequested()) app.HandleEvent(ui.WaitEvent(1000));

    ui.DestroyWindows();
    return 0;
}

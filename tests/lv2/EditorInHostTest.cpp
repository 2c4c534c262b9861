// The LV2 editor as a host shows it: found through lilv, loaded from the bundle, given an
// X11 window of the host's as its parent, fed the ports' values and driven through the idle
// interface. Needs a display (the tests run under a virtual one).

#include "tests/lv2/Lv2TestHost.h"

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/patch/patch.h>
#include <lv2/ui/ui.h>

#include <gtest/gtest.h>

// After gtest: Xlib defines macros (None, Bool) that gtest's own names would collide with.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

namespace
{
struct HostSide
{
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes; // port, format
    std::vector<std::uint32_t> objectTypes;                      // of the atom objects written
    int width = 0, height = 0;
};

TEST (Lv2EditorInHost, ShowsTheEditorInTheHostsWindowAndSendsNothingUnasked)
{
    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        GTEST_SKIP() << "no display";

    // Like a toolkit's host, report X errors without ending the process: on a display
    // without a window manager, window-manager properties asked for do not exist.
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });

    LilvWorld* world = lilv_world_new();
    lilv_world_load_specifications (world);
    LilvNode* bundle = lilv_new_file_uri (world, nullptr, TAVIK_LV2_BUNDLE "/");
    lilv_world_load_bundle (world, bundle);
    LilvNode* uri = lilv_new_uri (world, TAVIK_LV2_URI);
    const LilvPlugin* plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), uri);
    ASSERT_NE (plugin, nullptr);

    // The bundle's one editor is an X11 editor.
    LilvUIs* uis = lilv_plugin_get_uis (plugin);
    ASSERT_EQ (lilv_uis_size (uis), 1u);
    const LilvUI* ui = lilv_uis_get (uis, lilv_uis_begin (uis));
    LilvNode* x11 = lilv_new_uri (world, LV2_UI__X11UI);
    EXPECT_TRUE (lilv_ui_is_a (ui, x11));
    char* path = lilv_file_uri_parse (lilv_node_as_uri (lilv_ui_get_binary_uri (ui)), nullptr);
    void* library = dlopen (path, RTLD_NOW | RTLD_LOCAL);
    lilv_free (path);
    ASSERT_NE (library, nullptr) << dlerror();
    auto entry = reinterpret_cast<LV2UI_DescriptorFunction> (dlsym (library, "lv2ui_descriptor"));
    ASSERT_NE (entry, nullptr);
    const LV2UI_Descriptor* descriptor = entry (0);
    ASSERT_NE (descriptor, nullptr);
    EXPECT_STREQ (descriptor->URI, lilv_node_as_uri (lilv_ui_get_uri (ui)));

    const Window parent = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, 1400, 900, 0, 0, 0);
    XMapWindow (display, parent);
    XSync (display, False);

    tavlv2::UridMap urids;
    HostSide host;
    LV2UI_Resize resize { &host, [] (LV2UI_Feature_Handle h, int w, int hgt)
        {
            static_cast<HostSide*> (h)->width = w;
            static_cast<HostSide*> (h)->height = hgt;
            return 0;
        } };
    LV2_Feature mapFeature { LV2_URID__map, &urids.map };
    LV2_Feature parentFeature { LV2_UI__parent, reinterpret_cast<void*> (parent) };
    LV2_Feature idleFeature { LV2_UI__idleInterface, nullptr };
    LV2_Feature resizeFeature { LV2_UI__resize, &resize };
    const LV2_Feature* features[] { &mapFeature, &parentFeature, &idleFeature, &resizeFeature, nullptr };

    LV2UI_Widget widget = nullptr;
    LV2UI_Handle handle = descriptor->instantiate (
        descriptor, TAVIK_LV2_URI, TAVIK_LV2_BUNDLE "/",
        [] (LV2UI_Controller c, std::uint32_t port, std::uint32_t size, std::uint32_t format, const void* buffer)
        {
            static_cast<HostSide*> (c)->writes.emplace_back (port, format);
            if (format != 0 && size >= sizeof (LV2_Atom_Object))
                static_cast<HostSide*> (c)->objectTypes.push_back (static_cast<const LV2_Atom_Object*> (buffer)->body.otype);
        },
        &host, &widget, features);
    ASSERT_NE (handle, nullptr);
    EXPECT_NE (widget, nullptr);
    EXPECT_GT (host.width, 500) << "the editor asks for its size";
    EXPECT_GT (host.height, 300);

    const auto* idle = static_cast<const LV2UI_Idle_Interface*> (descriptor->extension_data (LV2_UI__idleInterface));
    ASSERT_NE (idle, nullptr);

    // The host reports every port once, as hosts do when an editor opens, then the peak and
    // the program.
    const auto* table = tav::paramTable();
    for (std::uint32_t i = 0; i < (std::uint32_t) tav::numParams; ++i)
        descriptor->port_event (handle, i, sizeof (float), 0, &table[i].defaultValue);
    const float cutoff = 800.0f, peak = 0.9f, program = 12.0f;
    descriptor->port_event (handle, (std::uint32_t) tav::paramIndex ("cutoff"), sizeof (float), 0, &cutoff);
    descriptor->port_event (handle, tav::lv2::peakPort, sizeof (float), 0, &peak);
    descriptor->port_event (handle, tav::lv2::programPort, sizeof (float), 0, &program);

    for (int i = 0; i < 40; ++i)
    {
        EXPECT_EQ (idle->idle (handle), 0);
        XSync (display, False);
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }

    // The editor has painted itself into the host's window: many colours, not one.
    XImage* image = XGetImage (display, parent, 0, 0, (unsigned) host.width, (unsigned) host.height, AllPlanes, ZPixmap);
    ASSERT_NE (image, nullptr);
    std::set<unsigned long> colours;
    for (int y = 0; y < host.height; y += 3)
        for (int x = 0; x < host.width; x += 3)
            colours.insert (XGetPixel (image, x, y));
    EXPECT_GT (colours.size(), 50u) << "the editor did not paint";

    // A picture to look at: <build>/tests/lv2/editor-in-host.ppm.
    if (FILE* f = std::fopen ("editor-in-host.ppm", "wb"))
    {
        std::fprintf (f, "P6\n%d %d\n255\n", host.width, host.height);
        for (int y = 0; y < host.height; ++y)
            for (int x = 0; x < host.width; ++x)
            {
                const auto p = XGetPixel (image, x, y);
                const unsigned char rgb[3] { (unsigned char) (p >> 16), (unsigned char) (p >> 8), (unsigned char) p };
                std::fwrite (rgb, 1, 3, f);
            }
        std::fclose (f);
    }
    XDestroyImage (image);

    // The size hints a host's toolkit reads: the editor's own limits, and its size now as
    // the natural size, never below the smallest.
    auto hintsOf = [display, widget]
    {
        XSizeHints hints {};
        long supplied = 0;
        XGetWMNormalHints (display, (Window) (std::uintptr_t) widget, &hints, &supplied);
        return hints;
    };
    const auto hints = hintsOf();
    ASSERT_EQ (hints.flags & (PMinSize | PMaxSize | PBaseSize), PMinSize | PMaxSize | PBaseSize);
    EXPECT_EQ (hints.min_width, 560);
    EXPECT_EQ (hints.min_height, 320);
    EXPECT_EQ (hints.max_width, 2240);
    EXPECT_EQ (hints.max_height, 1280);
    EXPECT_EQ (hints.base_width, host.width);
    EXPECT_EQ (hints.base_height, host.height);

    // Values the host reported are not sent back to it: the editor only asked the plug-in,
    // once, for its controller map.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> asked { { tav::lv2::midiInPort, urids.id (LV2_ATOM__eventTransfer) } };
    EXPECT_EQ (host.writes, asked);
    EXPECT_EQ (host.objectTypes, std::vector<std::uint32_t> { urids.id (LV2_PATCH__Get) });

    descriptor->cleanup (handle);
    XDestroyWindow (display, parent);
    XCloseDisplay (display);
    lilv_node_free (x11);
    lilv_uis_free (uis);
    lilv_node_free (uri);
    lilv_node_free (bundle);
    lilv_world_free (world);
}
} // namespace

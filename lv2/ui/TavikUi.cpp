// The LV2 editor (ui:X11UI): Tavik's own editor inside the host's window, talking to the
// plug-in only through its ports. The host drives the framework's message loop through the
// idle interface, from its own UI thread.

#include "lv2/Ports.h"
#include "lv2/ui/UiBridge.h"

#include <lv2/atom/atom.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Last: Xlib's macros (None, Bool) would clash with the framework's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace juce
{
// The framework's Linux message loop, one step at a time (declared by the framework for its
// own plug-in wrappers).
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace tav::lv2
{
namespace
{

class EditorUi : private juce::ComponentListener
{
public:
    EditorUi (LV2UI_Write_Function write, LV2UI_Controller controllerIn, LV2_URID_Map& map, void* parent, const LV2UI_Resize* resizeIn)
        : writeFunction (write), controller (controllerIn), resize (resizeIn),
          eventTransfer (map.map (map.handle, LV2_ATOM__eventTransfer)),
          midiEvent (map.map (map.handle, LV2_MIDI__MidiEvent)),
          hostThreadIsMessageThread (takeMessageThread()),
          bridge ([this] (std::uint32_t port, float value) { writeFunction (controller, port, sizeof (float), 0, &value); },
              [this] (const std::uint8_t* bytes, std::uint32_t size) { sendMidi (bytes, size); },
              [this] (std::int32_t program) { sendProgram (program); })
    {
        atomObject = map.map (map.handle, LV2_ATOM__Object);
        atomUrid = map.map (map.handle, LV2_ATOM__URID);
        atomInt = map.map (map.handle, LV2_ATOM__Int);
        patchSet = map.map (map.handle, LV2_PATCH__Set);
        patchProperty = map.map (map.handle, LV2_PATCH__property);
        patchValue = map.map (map.handle, LV2_PATCH__value);
        programProperty = map.map (map.handle, programUri);
        learnProperty = map.map (map.handle, learnControllerUri);
        forgetProperty = map.map (map.handle, forgetControllerUri);
        controllerMapProperty = map.map (map.handle, controllerMapUri);
        patchGet = map.map (map.handle, LV2_PATCH__Get);
        atomFloat = map.map (map.handle, LV2_ATOM__Float);
        for (int i = 0; i < numParams; ++i)
            parameterProperty[i] = map.map (map.handle, (std::string (pluginUri) + "#" + paramTable()[i].id).c_str());
        bridge.setControllerEdits ([this] (std::int32_t param, bool learn) { sendPatchSet (learn ? learnProperty : forgetProperty, param); });
        askForControllerMap();
        editor.reset (bridge.processor().createEditor());
        editor->setOpaque (true);
        editor->addToDesktop (0, parent);
        editor->setVisible (true);
        editor->addComponentListener (this);
        askHostForSize();
    }

    ~EditorUi() override
    {
        if (editor != nullptr)
        {
            editor->removeComponentListener (this);
            editor->removeFromDesktop();
        }
        editor.reset();

        if (hintsDisplay != nullptr)
            XCloseDisplay (hintsDisplay);
    }

    EditorUi (const EditorUi&) = delete;
    EditorUi& operator= (const EditorUi&) = delete;

    LV2UI_Widget widget() const { return editor != nullptr ? (LV2UI_Widget) editor->getWindowHandle() : nullptr; }

    void portEvent (std::uint32_t port, std::uint32_t size, std::uint32_t format, const void* buffer)
    {
        if (format == 0 && size == sizeof (float) && buffer != nullptr)
            bridge.portEvent (port, *static_cast<const float*> (buffer));
        else if (port == notifyPort && format == eventTransfer && buffer != nullptr && size >= sizeof (LV2_Atom_Object))
            readNotification (static_cast<const LV2_Atom_Object*> (buffer), size);
    }

    // The host's UI thread is the framework's message thread: it runs every pending message.
    void idle()
    {
        juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
        while (juce::dispatchNextMessageOnSystemQueue (true))
        {
        }

        // The framework rewrites the hints as it places its window; ours are put back.
        if (hintsDisplay != nullptr && editor != nullptr)
        {
            XSizeHints hints {};
            long supplied = 0;
            const auto window = (::Window) (std::uintptr_t) editor->getWindowHandle();
            if (window != 0 && (XGetWMNormalHints (hintsDisplay, window, &hints, &supplied) == 0 || (hints.flags & PMinSize) == 0))
                reportSizeHints();
        }
    }

private:
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    LV2UI_Write_Function writeFunction;
    LV2UI_Controller controller;
    const LV2UI_Resize* resize;
    LV2_URID eventTransfer, midiEvent;
    LV2_URID atomObject = 0, atomUrid = 0, atomInt = 0;
    LV2_URID patchSet = 0, patchProperty = 0, patchValue = 0, programProperty = 0;
    LV2_URID learnProperty = 0, forgetProperty = 0, controllerMapProperty = 0, patchGet = 0, atomFloat = 0;
    LV2_URID parameterProperty[numParams] {};
    bool hostThreadIsMessageThread;
    UiBridge bridge;
    Display* hintsDisplay = nullptr; // a connection of our own, for the size hints

    // The host's UI thread becomes the framework's message thread, and the framework's
    // connection to the display is opened before any window exists.
    static bool takeMessageThread()
    {
        juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
        juce::Desktop::getInstance().getDisplays();
        return true;
    }
    std::unique_ptr<juce::AudioProcessorEditor> editor;

    // The editor scales to its window; when the user drags its corner, the host's window follows.
    void askHostForSize()
    {
        if (editor == nullptr)
            return;

        reportSizeHints();
        if (resize != nullptr)
            resize->ui_resize (resize->handle, editor->getWidth(), editor->getHeight());
    }

    // A host's toolkit sizes the editor's window from its size hints: the smallest and the
    // largest size are the editor's own limits, the natural size is the one it has now. (The
    // framework writes the current size alone whenever the window moves, so a host took that
    // as the smallest and the window could grow but never shrink again.)
    void reportSizeHints()
    {
        if (hintsDisplay == nullptr)
            hintsDisplay = XOpenDisplay (nullptr);

        auto* limits = editor->getConstrainer();
        const auto window = (::Window) (std::uintptr_t) editor->getWindowHandle();
        if (hintsDisplay == nullptr || limits == nullptr || window == 0)
            return;

        XSizeHints hints {};
        hints.flags = PMinSize | PMaxSize | PBaseSize;
        hints.min_width = limits->getMinimumWidth();
        hints.min_height = limits->getMinimumHeight();
        hints.max_width = limits->getMaximumWidth();
        hints.max_height = limits->getMaximumHeight();
        hints.base_width = std::max (editor->getWidth(), hints.min_width);
        hints.base_height = std::max (editor->getHeight(), hints.min_height);
        XSetWMNormalHints (hintsDisplay, window, &hints);
        XFlush (hintsDisplay);
    }

    void componentMovedOrResized (juce::Component&, bool, bool wasResized) override
    {
        if (wasResized)
            askHostForSize();
    }

    // One MIDI message as an atom for the plug-in's event input.
    void sendMidi (const std::uint8_t* bytes, std::uint32_t size)
    {
        struct
        {
            LV2_Atom atom;
            std::uint8_t data[8];
        } message {};

        if (size > sizeof (message.data))
            return;

        message.atom.size = size;
        message.atom.type = midiEvent;
        std::memcpy (message.data, bytes, size);
        writeFunction (controller, midiInPort, (std::uint32_t) sizeof (LV2_Atom) + size, eventTransfer, &message);
    }

    // A patch:Set from the plug-in's notify output: its controller map, or the parameter
    // waiting to learn a controller.
    void readNotification (const LV2_Atom_Object* object, std::uint32_t size)
    {
        if (object->atom.type != atomObject || object->body.otype != patchSet || object->atom.size + sizeof (LV2_Atom) > size)
            return;

        LV2_URID property = 0;
        const std::int32_t* number = nullptr;
        const float* plain = nullptr;

        // Each property wholly inside the object, its value padded to eight bytes.
        const auto* body = reinterpret_cast<const std::uint8_t*> (&object->body);
        const std::uint32_t end = object->atom.size;
        std::uint32_t offset = sizeof (LV2_Atom_Object_Body);

        while (offset + sizeof (LV2_Atom_Property_Body) <= end)
        {
            const auto* prop = reinterpret_cast<const LV2_Atom_Property_Body*> (body + offset);
            const std::uint32_t valueSize = prop->value.size;

            if (valueSize > end - offset - sizeof (LV2_Atom_Property_Body))
                return;

            if (prop->key == patchProperty && prop->value.type == atomUrid && valueSize == sizeof (LV2_URID))
                std::memcpy (&property, prop + 1, sizeof property);
            else if (prop->key == patchValue && prop->value.type == atomInt && valueSize == sizeof (std::int32_t))
                number = reinterpret_cast<const std::int32_t*> (prop + 1);
            else if (prop->key == patchValue && prop->value.type == atomFloat && valueSize == sizeof (float))
                plain = reinterpret_cast<const float*> (prop + 1);

            offset += (std::uint32_t) sizeof (LV2_Atom_Property_Body) + ((valueSize + 7u) & ~7u);
        }

        if (plain != nullptr)
        {
            for (int i = 0; i < numParams; ++i)
                if (property == parameterProperty[i])
                    bridge.controllerValueReport (i, *plain);
            return;
        }

        if (number == nullptr)
            return;

        if (property == controllerMapProperty)
            bridge.controllerMapReport (*number);
        else if (property == learnProperty)
            bridge.learningReport (*number);
    }

    // Asks the plug-in for its whole controller map, which it sends on its notify output.
    void askForControllerMap()
    {
        LV2_Atom_Object message {};
        message.atom = { (std::uint32_t) sizeof (LV2_Atom_Object_Body), atomObject };
        message.body = { 0, patchGet };
        writeFunction (controller, midiInPort, (std::uint32_t) sizeof (message), eventTransfer, &message);
    }

    // The program chosen in the editor, as a patch:Set of the program property: the
    // plug-in selects it, reports it back and saves it with its state.
    void sendProgram (std::int32_t program) { sendPatchSet (programProperty, program); }

    // A patch:Set of one of the plug-in's properties to a whole number.
    void sendPatchSet (LV2_URID property, std::int32_t number)
    {
        // An object of two properties, each value padded to eight bytes.
        struct
        {
            LV2_Atom_Object object;
            LV2_Atom_Property_Body property;
            LV2_URID propertyValue, pad0;
            LV2_Atom_Property_Body value;
            std::int32_t valueValue;
            std::uint32_t pad1;
        } message {};
        static_assert (sizeof (message) == 64, "an atom object without gaps");

        message.object.atom = { (std::uint32_t) (sizeof (message) - sizeof (LV2_Atom)), atomObject };
        message.object.body = { 0, patchSet };
        message.property.key = patchProperty;
        message.property.value = { sizeof (LV2_URID), atomUrid };
        message.propertyValue = property;
        message.value.key = patchValue;
        message.value.value = { sizeof (std::int32_t), atomInt };
        message.valueValue = number;
        writeFunction (controller, midiInPort, (std::uint32_t) sizeof (message), eventTransfer, &message);
    }
};

template <typename T>
T* featureData (const LV2_Feature* const* features, const char* uri)
{
    for (auto f = features; f != nullptr && *f != nullptr; ++f)
        if (std::strcmp ((*f)->URI, uri) == 0)
            return static_cast<T*> ((*f)->data);
    return nullptr;
}

LV2UI_Handle instantiate (const LV2UI_Descriptor*, const char* pluginUri, const char*, LV2UI_Write_Function write,
    LV2UI_Controller controller, LV2UI_Widget* widget, const LV2_Feature* const* features)
{
    auto* map = featureData<LV2_URID_Map> (features, LV2_URID__map);
    void* parent = featureData<void> (features, LV2_UI__parent);

    if (pluginUri == nullptr || std::strcmp (pluginUri, tav::lv2::pluginUri) != 0 || map == nullptr || parent == nullptr
        || write == nullptr || widget == nullptr)
        return nullptr;

    auto* ui = new EditorUi (write, controller, *map, parent, featureData<const LV2UI_Resize> (features, LV2_UI__resize));
    *widget = ui->widget();
    return ui;
}

EditorUi& self (LV2UI_Handle h) { return *static_cast<EditorUi*> (h); }

const void* extensionData (const char* uri)
{
    static const LV2UI_Idle_Interface idle { [] (LV2UI_Handle h)
        {
            self (h).idle();
            return 0;
        } };
    return std::strcmp (uri, LV2_UI__idleInterface) == 0 ? &idle : nullptr;
}

const LV2UI_Descriptor descriptor {
    TAVIK_LV2_URI ":UI",
    instantiate,
    [] (LV2UI_Handle h) { delete static_cast<EditorUi*> (h); },
    [] (LV2UI_Handle h, std::uint32_t port, std::uint32_t size, std::uint32_t format, const void* buffer) { self (h).portEvent (port, size, format, buffer); },
    extensionData
};

} // namespace
} // namespace tav::lv2

LV2_SYMBOL_EXPORT const LV2UI_Descriptor* lv2ui_descriptor (std::uint32_t index)
{
    return index == 0 ? &tav::lv2::descriptor : nullptr;
}

// Builds the processor and its editor exactly as the plug-in does, lets the editor's
// timer run once so the preset box shows the current program, and writes the editor's
// image at its design size to the PNG file named on the command line.
#include "editor/SableEditor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <iostream>
#include <memory>

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: tavik_editor_snapshot OUTPUT.png\n";
        return 2;
    }

    juce::ScopedJuceInitialiser_GUI gui;

    auto processor = std::make_unique<SableProcessor>();
    std::unique_ptr<juce::AudioProcessorEditor> editor (processor->createEditor());
    auto* sable = dynamic_cast<SableEditor*> (editor.get());
    if (sable == nullptr)
    {
        std::cerr << "the processor did not create its own editor\n";
        return 1;
    }

    sable->setSize (SableEditor::designWidth, SableEditor::designHeight);
    sable->timerCallback();

    const auto image = sable->createComponentSnapshot (sable->getLocalBounds());
    const juce::File file (juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (argv[1])));
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat png;
    if (! out.openedOk() || ! png.writeImageToStream (image, out))
    {
        std::cerr << "cannot write " << file.getFullPathName() << "\n";
        return 1;
    }

    std::cout << "wrote " << file.getFullPathName() << " (" << image.getWidth() << " x " << image.getHeight() << ")\n";
    editor.reset();
    return 0;
}

// Builds the processor and its editor exactly as the plug-in does, lets the editor's
// timer run once so the preset box shows the current program, and writes the editor's
// image at its design size to the PNG file named on the command line.
//
// With --icon SIZE it draws the application icon instead, at SIZE x SIZE pixels, from the
// editor's own look: the logo's slanted "t" on a panel, the accent bar under it and the
// level lamp beside it (scripts/render-icons writes the installed sizes).
#include "editor/SableEditor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <iostream>
#include <memory>

namespace
{
bool writePng (const juce::Image& image, const char* path)
{
    const juce::File file (juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (path)));
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat png;
    if (! out.openedOk() || ! png.writeImageToStream (image, out))
    {
        std::cerr << "cannot write " << file.getFullPathName() << "\n";
        return false;
    }
    std::cout << "wrote " << file.getFullPathName() << " (" << image.getWidth() << " x " << image.getHeight() << ")\n";
    return true;
}

// Drawn on a 64-unit design square and scaled, so every size shows the same shapes.
juce::Image drawIcon (int size)
{
    juce::Image image (juce::Image::ARGB, size, size, true);
    juce::Graphics g (image);
    g.addTransform (juce::AffineTransform::scale ((float) size / 64.0f));

    const juce::Rectangle<float> tile (2.0f, 2.0f, 60.0f, 60.0f);
    g.setColour (colours::panel);
    g.fillRoundedRectangle (tile, 12.0f);
    g.setColour (colours::edge);
    g.drawRoundedRectangle (tile.reduced (1.0f), 11.0f, 2.0f);

    g.setColour (colours::text);
    g.setFont (SableEditor::logoFont().withHeight (54.0f));
    g.drawText ("t", juce::Rectangle<float> (8.0f, 0.0f, 44.0f, 52.0f), juce::Justification::centred, false);

    g.setColour (colours::accent);
    g.fillRoundedRectangle (14.0f, 48.0f, 28.0f, 5.0f, 2.5f);
    g.fillEllipse (45.0f, 45.5f, 10.0f, 10.0f);
    return image;
}
} // namespace

int main (int argc, char** argv)
{
    const bool icon = argc == 4 && juce::String (argv[1]) == "--icon";
    if (argc != 2 && ! icon)
    {
        std::cerr << "usage: tavik_editor_snapshot OUTPUT.png\n"
                     "       tavik_editor_snapshot --icon SIZE OUTPUT.png\n";
        return 2;
    }

    juce::ScopedJuceInitialiser_GUI gui;

    if (icon)
    {
        const int size = juce::String (argv[2]).getIntValue();
        if (size < 16 || size > 1024)
        {
            std::cerr << "icon size must be 16 to 1024 pixels\n";
            return 2;
        }
        return writePng (drawIcon (size), argv[3]) ? 0 : 1;
    }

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
    const bool written = writePng (image, argv[1]);
    editor.reset();
    return written ? 0 : 1;
}

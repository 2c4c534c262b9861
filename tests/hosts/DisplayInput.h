#pragma once

// The X display's own pointer and keyboard, as a player uses them: events made by the server
// (its test extension) and delivered to whichever window is under the pointer or has the
// focus, the plug-in's own windows included. Kept apart from the framework's headers, whose
// names the X headers' macros would clash with.

#include <string>
#include <vector>

class DisplayInput
{
public:
    DisplayInput();
    ~DisplayInput();

    DisplayInput (const DisplayInput&) = delete;
    DisplayInput& operator= (const DisplayInput&) = delete;

    // False without a display or without the server's test extension.
    bool isReady() const { return display != nullptr; }

    void moveTo (int x, int y);
    // Button 1 is the left, 3 the right.
    void click (int button);
    // A key by its X name ("Return", "Down", "Page_Down", "z"), with modifiers held
    // ("Control_L", "Shift_L").
    void press (const std::string& key, const std::vector<std::string>& held = {});
    // Each character of plain ASCII text, with Shift where the keyboard needs it.
    void type (const std::string& text);

private:
    void key (unsigned long keysym, bool down);
    void flush();

    void* display = nullptr;
};

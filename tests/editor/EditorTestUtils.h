#pragma once

#include "editor/SableEditor.h"

#include <gtest/gtest.h>

#include <memory>

namespace juce
{
// The framework's own step of its message loop (Linux), which it does not declare in a header.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

// Delivers every message waiting: asynchronous calls (a menu opened after its click,
// a dialog's result) and the window system's events.
inline void runMessages()
{
    while (juce::dispatchNextMessageOnSystemQueue (true))
    {
    }
}

// A processor with its editor, built the way the framework builds them.
struct EditorFixture : testing::Test
{
    std::unique_ptr<SableProcessor> processor = std::make_unique<SableProcessor>();
    std::unique_ptr<SableEditor> editor = std::make_unique<SableEditor> (*processor);

    void TearDown() override
    {
        editor.reset();
        processor.reset();
    }

    SableEditor::Control& control (const char* id)
    {
        auto* c = editor->findControl (id);
        EXPECT_NE (c, nullptr) << id;
        return *c;
    }

    float raw (const char* id) { return processor->parameters.getRawParameterValue (id)->load(); }

    // Sets a parameter through the host-notifying path, as automation or a preset would.
    void setPlain (const char* id, float value)
    {
        auto* p = processor->parameters.getParameter (id);
        p->setValueNotifyingHost (p->convertTo0to1 (value));
    }
};

// Counts the program-change notifications the processor sends to its host.
struct HostListener : juce::AudioProcessorListener
{
    int programChanges = 0;

    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override
    {
        if (details.programChanged)
            ++programChanges;
    }
};

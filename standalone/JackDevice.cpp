#include "JackDevice.h"

namespace tav
{
// Until the device of our own is in, the standalone keeps the framework's JACK device.
std::unique_ptr<juce::AudioIODeviceType> makeJackDeviceType (const juce::String&, JackCycleListener&, bool)
{
    return nullptr;
}
} // namespace tav

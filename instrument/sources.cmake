# The parts every format shares: the instrument around the engine (values, tempo, MIDI,
# block splitting, programs), value texts both ways, and the stored state block, read with
# expat (libexpat1-dev); the player's own presets, files of that block in the data folder.
find_package (EXPAT REQUIRED)
target_sources (tav_dsp PRIVATE
    instrument/Instrument.cpp
    instrument/ControllerMap.cpp
    instrument/ValueText.cpp
    instrument/StateCodec.cpp
    instrument/UserPresets.cpp)
target_link_libraries (tav_dsp PRIVATE EXPAT::EXPAT)

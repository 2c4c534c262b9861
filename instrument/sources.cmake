target_sources (tav_dsp PRIVATE instrument/Instrument.cpp instrument/ValueText.cpp)

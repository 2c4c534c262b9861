target_sources (tav_dsp PRIVATE presets/Presets.cpp)

target_sources (tav_dsp PRIVATE effects/Echo.cpp effects/Reverb.cpp)

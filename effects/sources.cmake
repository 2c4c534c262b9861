target_sources (tav_dsp PRIVATE effects/EffectLines.cpp effects/Echo.cpp effects/Reverb.cpp)
find_package (Threads REQUIRED)
target_link_libraries (tav_dsp PUBLIC Threads::Threads)

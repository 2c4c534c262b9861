target_sources (tav_dsp PRIVATE engine/Engine.cpp effects/Chorus.cpp)

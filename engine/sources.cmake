target_sources (tav_dsp PRIVATE engine/Engine.cpp)

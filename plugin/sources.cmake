target_sources (tav_dsp PRIVATE plugin/ParamTable.cpp)

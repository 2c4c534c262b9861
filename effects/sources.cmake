target_sources (tav_dsp PRIVATE effects/Echo.cpp effects/Reverb.cpp)

# The reverb's line reads on eight lanes need AVX2, so only their own file is built for
# it; the reverb chooses them at run time, as the engine chooses its kernel.
if (CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    target_sources (tav_dsp PRIVATE effects/ReverbAvx2.cpp)
    set_source_files_properties (effects/ReverbAvx2.cpp PROPERTIES COMPILE_OPTIONS "-mavx2")
else ()
    target_sources (tav_dsp PRIVATE effects/ReverbNone.cpp)
endif ()

target_sources (tav_dsp PRIVATE effects/EffectLines.cpp effects/Echo.cpp effects/Reverb.cpp)
find_package (Threads REQUIRED)
target_link_libraries (tav_dsp PUBLIC Threads::Threads)

# The effects' eight-lane steps need AVX2, so only their own files are built for it; the
# effects choose them at run time, as the engine chooses its kernel.
if (CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    target_sources (tav_dsp PRIVATE effects/EchoAvx2.cpp effects/ReverbAvx2.cpp)
    set_source_files_properties (effects/EchoAvx2.cpp effects/ReverbAvx2.cpp PROPERTIES COMPILE_OPTIONS "-mavx2")
else ()
    target_sources (tav_dsp PRIVATE effects/EchoNone.cpp effects/ReverbNone.cpp)
endif ()

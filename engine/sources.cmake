target_sources (tav_dsp PRIVATE engine/Engine.cpp engine/VoiceBank.cpp engine/Arpeggiator.cpp engine/Envelope.cpp engine/Chorus.cpp)

# The eight-lane voice kernel needs AVX2, so only its own file is built for it; the
# engine chooses it at run time. Other processors get the four-lane path alone.
if (CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    target_sources (tav_dsp PRIVATE engine/WideKernelAvx2.cpp)
    set_source_files_properties (engine/WideKernelAvx2.cpp PROPERTIES COMPILE_OPTIONS "-mavx2")
else ()
    target_sources (tav_dsp PRIVATE engine/WideKernelNone.cpp)
endif ()

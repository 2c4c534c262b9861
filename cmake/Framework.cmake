# The framework's own sources compiled quietly.
#
# JUCE's module units (juce_core.cpp, juce_gui_basics.cpp, the plug-in client units ...) are
# compiled inside the targets that link the modules. They are not ours to fix, and GCC finds
# things to say about them (a dangling-pointer warning from the listener lists alone appears
# dozens of times), which would bury any warning in our own code. They are compiled with
# warnings off; our own sources keep every warning flag and -Werror.
#
# Source properties belong to a directory: call this in each directory whose targets compile
# the framework's units (the project's own, and any test directory with a framework app).
function (tavik_compile_framework_quietly)
    file (GLOB_RECURSE framework_units "${JUCE_MODULES_DIR}/*.cpp" "${JUCE_MODULES_DIR}/*.c")
    set_source_files_properties (${framework_units} PROPERTIES COMPILE_OPTIONS "-w")
endfunction()

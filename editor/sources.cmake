# The editor's sources, compiled into the shared-code target "Tavik".
target_sources (Tavik PRIVATE
    editor/SableLook.cpp
    editor/SableEditor.cpp
    editor/ControllerMenu.cpp)

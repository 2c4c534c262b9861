# The editor's sources, compiled into the shared-code target "Tavik".
target_sources (Tavik PRIVATE
    editor/SableLook.cpp
    editor/SableEditor.cpp
    editor/PresetBrowser.cpp
    editor/ControlWidgets.cpp
    editor/EditHistory.cpp
    editor/ValueEntry.cpp

    editor/ControllerMenu.cpp)

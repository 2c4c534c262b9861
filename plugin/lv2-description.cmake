# The LV2 bundle's description: choice parameters and the maker's address.
#
# The framework's LV2 description step writes every choice parameter with the plain range
# 0 .. n - 1 (the values a host sends and receives are choice indices) but lists its scale
# points at normalised positions 0, 1/(n - 1), ... 1. A host that builds its menu from the
# scale points then sends the wrong index: "II" of `chorus` would send 0.667, which selects
# "I". The step below runs after the description is generated, every time the bundle is
# linked, and rewrites each enumeration's scale points to the plain indices minimum + k.
#
# The framework also writes the maker's e-mail address as it is given, `foaf:mbox <info@...>`:
# a relative reference, which hosts resolve against the bundle and show as a file of it. The
# step makes it the mailbox URI `mailto:info@...`.
#
# This file serves twice: included by the project (it attaches the step to the LV2 target),
# and run as a script with -DTTL=<dsp.ttl> (the step itself, which rewrites the file in place).

if (CMAKE_SCRIPT_MODE_FILE)
    if (NOT DEFINED TTL OR NOT EXISTS "${TTL}")
        message (FATAL_ERROR "lv2-description: no description file at '${TTL}'")
    endif()

    file (READ "${TTL}" text)
    string (REGEX REPLACE "foaf:mbox <([^:<>]+@[^<>]+)>" "foaf:mbox <mailto:\\1>" text "${text}")

    # Work line by line: only lines that start with a known predicate are looked at, and a
    # statement's closing " ." at a line end resets the state.
    # Semicolons and square brackets mean something to CMake lists: hide them while the
    # text is a list of lines.
    string (REPLACE ";" "<semicolon>" text "${text}")
    string (REPLACE "[" "<lbracket>" text "${text}")
    string (REPLACE "]" "<rbracket>" text "${text}")
    string (REPLACE "\n" ";" lines "${text}")

    set (out "")
    set (blockLines "")
    set (minimum "")
    set (maximum "")
    set (isEnum FALSE)
    set (changedBlocks 0)

    macro (tavik_flush_block)
        if (isEnum AND minimum MATCHES "^-?[0-9]+$" AND maximum MATCHES "^-?[0-9]+$")
            set (fixed "")
            set (k 0)
            foreach (l IN LISTS blockLines)
                if (l MATCHES "^(\\|[ \t]*rdf:value )[-+0-9.eE]+( <semicolon>.*)$")
                    math (EXPR plain "${minimum} + ${k}")
                    set (l "${CMAKE_MATCH_1}${plain}${CMAKE_MATCH_2}")
                    math (EXPR k "${k} + 1")
                endif()
                list (APPEND fixed "${l}")
            endforeach()

            math (EXPR expectedMax "${minimum} + ${k} - 1")
            if (k GREATER 1 AND expectedMax EQUAL maximum)
                set (blockLines "${fixed}")
                math (EXPR changedBlocks "${changedBlocks} + 1")
            else()
                message (WARNING "lv2-description: an enumeration with ${k} scale points does not span "
                                 "${minimum} .. ${maximum}; left as written")
            endif()
        endif()

        foreach (l IN LISTS blockLines)
            string (SUBSTRING "${l}" 1 -1 l)
            string (APPEND out "${l}\n")
        endforeach()

        set (blockLines "")
        set (minimum "")
        set (maximum "")
        set (isEnum FALSE)
    endmacro()

    foreach (line IN LISTS lines)
        # The '|' prefix keeps empty lines as list elements of their own.
        list (APPEND blockLines "|${line}")

        if (line MATCHES "^[ \t]*lv2:minimum ([-+0-9.eE]+)")
            set (minimum "${CMAKE_MATCH_1}")
        elseif (line MATCHES "^[ \t]*lv2:maximum ([-+0-9.eE]+)")
            set (maximum "${CMAKE_MATCH_1}")
        elseif (line MATCHES "lv2:portProperty lv2:enumeration")
            set (isEnum TRUE)
        endif()

        if (line MATCHES " \\.$")
            tavik_flush_block()
        endif()
    endforeach()
    tavik_flush_block()

    # The split added one line end per list element, including the empty last one.
    string (REGEX REPLACE "\n$" "" out "${out}")
    string (REPLACE "<semicolon>" ";" out "${out}")
    string (REPLACE "<lbracket>" "[" out "${out}")
    string (REPLACE "<rbracket>" "]" out "${out}")

    file (WRITE "${TTL}.tmp" "${out}")
    file (RENAME "${TTL}.tmp" "${TTL}")
    message (STATUS "lv2-description: ${changedBlocks} choice parameters list their plain indices")
    return()
endif()

if (TARGET Tavik_LV2)
    add_custom_command (TARGET Tavik_LV2 POST_BUILD
        COMMAND "${CMAKE_COMMAND}"
                "-DTTL=$<TARGET_FILE_DIR:Tavik_LV2>/dsp.ttl"
                -P "${CMAKE_CURRENT_LIST_DIR}/lv2-description.cmake"
        VERBATIM)
endif()

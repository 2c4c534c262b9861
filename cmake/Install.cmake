# What `cmake --install` puts where, and the Debian package made from the same rules.
#
#   bin/tavik, bin/tavik-render                    the standalone application, the renderer
#   lib/lv2/Tavik.lv2, lib/vst3/Tavik.vst3         the plug-in bundles
#   lib/clap/Tavik/Tavik.clap                      the CLAP plug-in, one file in a folder of its own
#   share/applications, share/icons/hicolor        the menu entry and its icon
#   share/metainfo                                 AppStream data: application and plug-ins
#   share/man/man1/*.1.gz                          the programs' manuals
#   share/doc/tavik/copyright, changelog.gz        the licences, the releases
#
# The prefix is /usr/local by default and /usr in the package. Installing again replaces
# both bundles as a whole, so no file of an older version is left inside them.

include (GNUInstallDirs)

# The LV2 bundle: the target that makes it and the directory it is made in (lv2/ sets
# TAVIK_LV2_BUNDLE_DIR). Everything below installs it through these two names. The bundles
# go to lib/, not the multiarch library folder: lib/lv2 and lib/vst3 are where hosts look.
set (TAVIK_LV2_BUNDLE_TARGET Tavik_LV2)

set (TAVIK_VST3_BUNDLE_TARGET Tavik_VST3)
set (TAVIK_VST3_BUNDLE_DIR "$<GENEX_EVAL:$<TARGET_PROPERTY:Tavik_VST3,JUCE_PLUGIN_ARTEFACT_FILE>>")

set (tavik_packaging "${CMAKE_CURRENT_LIST_DIR}/../packaging")

# Installs a built bundle directory into DESTINATION (a path below the prefix), first
# removing whatever an earlier install left there under the bundle's name. With --strip
# (and in the package) the shared objects inside are stripped.
function (tavik_install_bundle target bundleDir destination bundleName)
    if (NOT TARGET ${target})
        message (FATAL_ERROR "tavik_install_bundle: no target ${target} makes ${bundleName}")
    endif()
    set (installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/${bundleName}")
    install (CODE "
        if (EXISTS \"${installed}\")
            message (STATUS \"Replacing: ${installed}\")
            file (REMOVE_RECURSE \"${installed}\")
        endif()")
    install (DIRECTORY "${bundleDir}" DESTINATION "${destination}" USE_SOURCE_PERMISSIONS)
    install (CODE "
        if (CMAKE_INSTALL_DO_STRIP)
            file (GLOB_RECURSE objects \"${installed}/*.so\")
            foreach (object IN LISTS objects)
                execute_process (COMMAND \"${CMAKE_STRIP}\" --strip-unneeded \"\${object}\" COMMAND_ERROR_IS_FATAL ANY)
            endforeach()
        endif()")
endfunction()

# The standalone is built as Tavik_artefacts/<config>/Standalone/Tavik; on the path it is
# `tavik`, the name Linux commands go by.
install (PROGRAMS "$<TARGET_FILE:Tavik_Standalone>" DESTINATION "${CMAKE_INSTALL_BINDIR}" RENAME tavik)
install (CODE "
    if (CMAKE_INSTALL_DO_STRIP)
        execute_process (COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tavik\"
                         COMMAND_ERROR_IS_FATAL ANY)
    endif()")
install (TARGETS tavik-render RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")

tavik_install_bundle (${TAVIK_LV2_BUNDLE_TARGET} "${TAVIK_LV2_BUNDLE_DIR}" lib/lv2 Tavik.lv2)
tavik_install_bundle (${TAVIK_VST3_BUNDLE_TARGET} "${TAVIK_VST3_BUNDLE_DIR}" lib/vst3 Tavik.vst3)
# lib/clap, like lib/lv2, is where hosts look, searching it with its subfolders; stripped with
# --strip (and in the package). In a folder of its own: a shared object straight in lib/clap
# counts for the Debian package as a system library, whose install would then run ldconfig
# for nothing.
install (TARGETS Tavik_CLAP LIBRARY DESTINATION lib/clap/Tavik)

install (FILES "${tavik_packaging}/org.tavik.Tavik.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install (FILES
    "${tavik_packaging}/org.tavik.Tavik.metainfo.xml"
    "${tavik_packaging}/org.tavik.Tavik.plugins.metainfo.xml"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")
foreach (size IN ITEMS 16 24 32 48 64 128 256 512)
    install (FILES "${tavik_packaging}/icons/${size}.png"
             DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps"
             RENAME org.tavik.Tavik.png)
endforeach()

# Manual pages and the changelog go in compressed, as Debian keeps them: gzip -9n stores no
# name and no time, so the same text gives the same bytes. Compressed while installing,
# into the build tree, so a tree built for any subset of targets installs them all.
file (GLOB tavik_manuals CONFIGURE_DEPENDS "${tavik_packaging}/*.1")
set (tavik_compressed "${CMAKE_BINARY_DIR}/packaging")
set (tavik_manuals_gz "")
foreach (manual IN LISTS tavik_manuals)
    get_filename_component (name "${manual}" NAME)
    list (APPEND tavik_manuals_gz "${tavik_compressed}/${name}.gz")
endforeach()
install (CODE "
    file (MAKE_DIRECTORY \"${tavik_compressed}\")
    foreach (text IN ITEMS ${tavik_manuals} \"${tavik_packaging}/changelog\")
        get_filename_component (name \"\${text}\" NAME)
        execute_process (COMMAND gzip -9n -c \"\${text}\" OUTPUT_FILE \"${tavik_compressed}/\${name}.gz\"
                         COMMAND_ERROR_IS_FATAL ANY)
    endforeach()")
install (FILES ${tavik_manuals_gz} DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install (FILES "${tavik_compressed}/changelog.gz" "${tavik_packaging}/copyright"
         DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/tavik")

# Stripping (--strip, and the package) also drops the compiler's notes (.comment), which
# nothing reads at run time. Last, after every binary is in place.
install (CODE "
    if (CMAKE_INSTALL_DO_STRIP)
        file (GLOB binaries
            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tavik\"
            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tavik-render\"
            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/lv2/Tavik.lv2/*.so\"
            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/vst3/Tavik.vst3/Contents/*/*.so\"
            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/clap/Tavik/Tavik.clap\")
        foreach (binary IN LISTS binaries)
            execute_process (COMMAND \"${CMAKE_STRIP}\" --strip-unneeded --remove-section=.comment
                                     --remove-section=.note \"\${binary}\" COMMAND_ERROR_IS_FATAL ANY)
        endforeach()
    endif()")

include ("${tavik_packaging}/Package.cmake")

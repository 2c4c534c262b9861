# The release build's hardening and size options, for every target of the tree (the
# framework's units compiled inside our targets included) and for the cross build alike.
#
# Hardening, as Debian builds its own packages:
#   -D_FORTIFY_SOURCE=2            checked string and memory calls where the size is known
#                                  (needs the optimiser, which the release build has)
#   -fstack-protector-strong       a canary in functions with local arrays or addresses taken
#   -fstack-clash-protection       large stack frames touched page by page
#   -z relro -z now                every symbol bound at load, the tables then read-only
# The optimisation flags stay what they were (-O3).
#
# Size: every function and object in a section of its own, and the linker drops the
# sections nothing reaches. The packaged binaries are stripped when installed (Install.cmake).
#
# Sanitizer and debug trees keep their own flags: these apply to the Release configuration.
option (TAVIK_HARDENING "Hardening and section garbage collection in release builds" ON)

if (TAVIK_HARDENING AND NOT TAVIK_SANITIZE)
    set (tavik_release "$<CONFIG:Release>")
    add_compile_options (
        "$<${tavik_release}:-D_FORTIFY_SOURCE=2>"
        "$<${tavik_release}:-fstack-protector-strong>"
        "$<${tavik_release}:-fstack-clash-protection>"
        "$<${tavik_release}:-ffunction-sections>"
        "$<${tavik_release}:-fdata-sections>")
    add_link_options (
        "$<${tavik_release}:LINKER:-z,relro,-z,now>"
        "$<${tavik_release}:LINKER:--gc-sections>")
endif()

# The Debian package: `cpack -G DEB` in a configured and built tree writes
# tavik_<version>_<arch>.deb with everything the install rules put under /usr.
set (CPACK_GENERATOR DEB)
set (CPACK_PACKAGE_NAME tavik)
set (CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set (CPACK_PACKAGE_VENDOR "Tavik")
set (CPACK_PACKAGE_CONTACT "Tavik <info@tavik.org>")
set (CPACK_PACKAGE_HOMEPAGE_URL "https://tavik.org")
set (CPACK_PACKAGE_DESCRIPTION_SUMMARY "eight-voice polyphonic synthesizer (standalone, LV2, VST3, CLAP)")
set (CPACK_PACKAGING_INSTALL_PREFIX /usr)
set (CPACK_STRIP_FILES TRUE)
set (CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/package")

set (CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set (CPACK_DEBIAN_PACKAGE_SECTION sound)
set (CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps finds the libraries the programs and plug-ins link (libX11 among them: the
# standalone looks for the display itself); the framework loads the other X11 libraries of
# its windows and the JACK client library only at run time, so those are named here.
# Without JACK the standalone still plays through ALSA.
set (CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set (CPACK_DEBIAN_PACKAGE_DEPENDS "libxext6, libxrandr2, libxinerama1, libxcursor1, libxrender1")
set (CPACK_DEBIAN_PACKAGE_RECOMMENDS "libjack-jackd2-0 | libjack0, fonts-dejavu-core, fonts-dejavu-extra")
# The control file indents each line by one space: lines of at most 79 characters here stay
# within the 80 a terminal shows.
set (CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Tavik is an eight-voice polyphonic subtractive synthesizer. Each voice has
a band-limited sawtooth and pulse with pulse-width modulation, a sub-octave
square and noise, a high-pass filter, a resonant four-stage ladder low-pass
and an ADSR or gate amplifier; an LFO, drift, glide and pitch bend move pitch
and filter, an arpeggiator plays held notes at the tempo, and a stereo
chorus, a tempo-synced echo and a room reverb finish the sound. 32 factory
presets.
.
This package holds the standalone application (tavik, for JACK or ALSA), the
LV2, VST3 and CLAP plug-ins and tavik-render, which renders MIDI files to WAV.")

include (CPack)

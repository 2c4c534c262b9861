# The parts every format shares: the stored state block, read with expat (libexpat1-dev).
find_package (EXPAT REQUIRED)
target_sources (tav_dsp PRIVATE instrument/StateCodec.cpp)
target_link_libraries (tav_dsp PRIVATE EXPAT::EXPAT)

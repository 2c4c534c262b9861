target_sources (tav_dsp PRIVATE engine/Engine.cpp engine/VoiceBank.cpp engine/Arpeggiator.cpp engine/Envelope.cpp engine/Chorus.cpp)

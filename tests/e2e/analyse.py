#!/usr/bin/env python3
"""Measures a recorded WAV file for the end-to-end test.

usage: analyse.py FILE level               -> prints the peak (largest absolute sample)
       analyse.py FILE pitch START END     -> prints the frequency in Hz between START
                                              and END seconds, from positive-going zero
                                              crossings with linear interpolation
"""
import array
import sys
import wave


def read_left(path):
    with wave.open(path, "rb") as w:
        channels, width, rate, frames = w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes()
        raw = w.readframes(frames)
    if width == 2:
        data, scale = array.array("h", raw), 32768.0
    elif width == 4:
        data, scale = array.array("i", raw), 2147483648.0
    else:
        raise SystemExit("unsupported sample width %d" % width)
    return [v / scale for v in data[0::channels]], rate


def main():
    path, what = sys.argv[1], sys.argv[2]
    samples, rate = read_left(path)
    if what == "level":
        print("%.6f" % max((abs(v) for v in samples), default=0.0))
        return
    start, end = int(float(sys.argv[3]) * rate), int(float(sys.argv[4]) * rate)
    segment = samples[start:end]
    crossings = []
    for i in range(1, len(segment)):
        a, b = segment[i - 1], segment[i]
        if a < 0.0 <= b and b != a:
            crossings.append(i - 1 + (-a) / (b - a))
    if len(crossings) < 3:
        print("0")
        return
    print("%.4f" % ((len(crossings) - 1) * rate / (crossings[-1] - crossings[0])))


main()

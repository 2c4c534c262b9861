#!/usr/bin/env python3
"""Writes and reads the standalone application's settings file for the end-to-end test.

usage: settings.py write FILE KEY=VALUE...   -> a settings file whose saved plug-in state
                                               sets these parameters (plain values), with
                                               the JACK device selected
       settings.py program FILE             -> prints the program number of the plug-in
                                               state saved in FILE
"""
import re
import struct
import sys
import xml.etree.ElementTree as ET

TABLE = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"


def encode(data):
    # The framework's own text form of a memory block: "size." then six bits per
    # character, taken least significant bit first.
    n = int.from_bytes(data, "little")
    chars = (len(data) * 8 + 5) // 6
    return "%d.%s" % (len(data), "".join(TABLE[(n >> (6 * i)) & 63] for i in range(chars)))


def decode(text):
    size, _, body = text.partition(".")
    n = 0
    for i, c in enumerate(body):
        n |= TABLE.index(c) << (6 * i)
    return n.to_bytes(int(size), "little")


def state_block(params):
    root = ET.Element("Tavik", program="0")
    for key, value in params:
        ET.SubElement(root, "PARAM", id=key, value=value)
    text = b'<?xml version="1.0" encoding="UTF-8"?> ' + ET.tostring(root)
    return b"VC2!" + struct.pack("<I", len(text) + 1) + text + b"\0"


def main():
    what, path = sys.argv[1], sys.argv[2]
    if what == "write":
        params = [arg.split("=", 1) for arg in sys.argv[3:]]
        props = ET.Element("PROPERTIES")
        setup = ('<DEVICESETUP deviceType="JACK" audioOutputDeviceName="system" audioInputDeviceName=""'
                 ' audioDeviceRate="48000.0" audioDeviceBufferSize="256"/>')
        ET.SubElement(props, "VALUE", name="audioSetup", val=setup)
        ET.SubElement(props, "VALUE", name="filterState", val=encode(state_block(params)))
        ET.SubElement(props, "VALUE", name="shouldMuteInput", val="1")
        ET.ElementTree(props).write(path, encoding="UTF-8", xml_declaration=True)
    elif what == "program":
        props = ET.parse(path).getroot()
        for value in props.iter("VALUE"):
            if value.get("name") == "filterState":
                block = decode(value.get("val"))
                match = re.search(rb'program="(-?\d+)"', block)
                print(match.group(1).decode() if match else "none")
                return
        print("none")
    else:
        raise SystemExit(__doc__)


main()

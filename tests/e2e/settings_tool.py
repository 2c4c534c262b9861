#!/usr/bin/env python3
"""Reads, edits and writes the standalone application's settings file.

  settings_tool.py show SETTINGS            prints a JSON summary
  settings_tool.py program SETTINGS         prints the program number of the stored state,
                                            or "none" when there is no readable state
  settings_tool.py edit SETTINGS PROGRAM ID=VALUE ...
                                            rewrites "filterState" with another program
                                            number and parameter values
  settings_tool.py write SETTINGS ID=VALUE ...
                                            writes a new settings file: the JACK device
                                            selected, input muted, and a stored state at
                                            program 0 that sets these parameters (plain
                                            values)

"filterState" holds the stored state block (magic "VC2!", length, XML, zero byte) in the
framework's own base-64 form: the byte count, a dot, then six bits per character, least
significant bits first, from the alphabet below.
"""
import json
import struct
import sys
import xml.etree.ElementTree as ET

ALPHABET = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"
MAGIC = 0x21324356
DEVICE_SETUP = ('<DEVICESETUP deviceType="JACK" audioOutputDeviceName="system" audioInputDeviceName=""'
                ' audioDeviceRate="48000.0" audioDeviceBufferSize="256"/>')


def decode(text):
    count, _, chars = text.partition(".")
    size = int(count)
    bits = 0
    for i, c in enumerate(chars):
        bits |= ALPHABET.index(c) << (6 * i)
    return (bits & ((1 << (8 * size)) - 1)).to_bytes(size, "little")


def encode(data):
    bits = int.from_bytes(data, "little")
    n = (len(data) * 8 + 5) // 6
    return str(len(data)) + "." + "".join(ALPHABET[(bits >> (6 * i)) & 63] for i in range(n))


def parse_block(block):
    if len(block) < 10:
        raise ValueError("state block of %d bytes" % len(block))
    magic, length = struct.unpack("<II", block[:8])
    if magic != MAGIC:
        raise ValueError("state block without the magic number")
    if length != len(block) - 9 or block[-1] != 0:
        raise ValueError("state block length field %d for %d bytes" % (length, len(block)))
    return ET.fromstring(block[8:-1].decode("utf-8"))


def make_block(root):
    text = b'<?xml version="1.0" encoding="UTF-8"?> ' + ET.tostring(root, encoding="utf-8", short_empty_elements=True).split(b"?>", 1)[-1].strip()
    return struct.pack("<II", MAGIC, len(text)) + text + b"\0"


def values_of(props):
    return {v.get("name"): v for v in props.findall("VALUE")}


def stored_state(values):
    return parse_block(decode(values["filterState"].get("val")))


def show(path):
    props = ET.parse(path).getroot()
    values = values_of(props)
    summary = {"keys": sorted(values)}
    if "filterState" in values:
        root = stored_state(values)
        summary["rootTag"] = root.tag
        summary["program"] = root.get("program")
        summary["params"] = {p.get("id"): float(p.get("value")) for p in root.findall("PARAM")}
    for key in ("windowX", "windowY"):
        if key in values:
            summary[key] = int(values[key].get("val"))
    if "tempo" in values:
        summary["tempo"] = float(values["tempo"].get("val"))
    if "audioSetup" in values:
        setup = values["audioSetup"].find("DEVICESETUP")
        if setup is not None:
            summary["deviceType"] = setup.get("deviceType")
            summary["audioOutputDeviceName"] = setup.get("audioOutputDeviceName")
    print(json.dumps(summary, sort_keys=True))


def program(path):
    values = values_of(ET.parse(path).getroot())
    try:
        number = stored_state(values).get("program")
    except (KeyError, ValueError, ET.ParseError):
        number = None
    print("none" if number is None else number)


def edit(path, number, assignments):
    tree = ET.parse(path)
    values = values_of(tree.getroot())
    root = stored_state(values)
    root.set("program", number)
    params = {p.get("id"): p for p in root.findall("PARAM")}
    for assignment in assignments:
        pid, _, value = assignment.partition("=")
        params[pid].set("value", value)
    values["filterState"].set("val", encode(make_block(root)))
    tree.write(path, encoding="UTF-8", xml_declaration=True)


def write(path, assignments):
    root = ET.Element("Tavik", program="0")
    for assignment in assignments:
        pid, _, value = assignment.partition("=")
        ET.SubElement(root, "PARAM", id=pid, value=value)
    props = ET.Element("PROPERTIES")
    ET.SubElement(props, "VALUE", name="audioSetup", val=DEVICE_SETUP)
    ET.SubElement(props, "VALUE", name="filterState", val=encode(make_block(root)))
    ET.SubElement(props, "VALUE", name="shouldMuteInput", val="1")
    ET.ElementTree(props).write(path, encoding="UTF-8", xml_declaration=True)


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "show":
        show(sys.argv[2])
    elif len(sys.argv) >= 3 and sys.argv[1] == "program":
        program(sys.argv[2])
    elif len(sys.argv) >= 4 and sys.argv[1] == "edit":
        edit(sys.argv[2], sys.argv[3], sys.argv[4:])
    elif len(sys.argv) >= 3 and sys.argv[1] == "write":
        write(sys.argv[2], sys.argv[3:])
    else:
        sys.exit(__doc__)

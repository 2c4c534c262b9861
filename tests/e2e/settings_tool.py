#!/usr/bin/env python3
"""Reads and edits the standalone application's settings file.

  settings_tool.py show SETTINGS            prints a JSON summary
  settings_tool.py edit SETTINGS PROGRAM ID=VALUE ...
                                            rewrites "filterState" with another program
                                            number and parameter values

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


def show(path):
    props = ET.parse(path).getroot()
    values = values_of(props)
    summary = {"keys": sorted(values)}
    if "filterState" in values:
        root = parse_block(decode(values["filterState"].get("val")))
        summary["rootTag"] = root.tag
        summary["program"] = root.get("program")
        summary["params"] = {p.get("id"): float(p.get("value")) for p in root.findall("PARAM")}
    for key in ("windowX", "windowY"):
        if key in values:
            summary[key] = int(values[key].get("val"))
    if "audioSetup" in values:
        setup = values["audioSetup"].find("DEVICESETUP")
        if setup is not None:
            summary["deviceType"] = setup.get("deviceType")
            summary["audioOutputDeviceName"] = setup.get("audioOutputDeviceName")
    print(json.dumps(summary, sort_keys=True))


def edit(path, program, assignments):
    tree = ET.parse(path)
    values = values_of(tree.getroot())
    root = parse_block(decode(values["filterState"].get("val")))
    root.set("program", program)
    params = {p.get("id"): p for p in root.findall("PARAM")}
    for assignment in assignments:
        pid, _, value = assignment.partition("=")
        params[pid].set("value", value)
    values["filterState"].set("val", encode(make_block(root)))
    tree.write(path, encoding="UTF-8", xml_declaration=True)


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "show":
        show(sys.argv[2])
    elif len(sys.argv) >= 4 and sys.argv[1] == "edit":
        edit(sys.argv[2], sys.argv[3], sys.argv[4:])
    else:
        sys.exit(__doc__)

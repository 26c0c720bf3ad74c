#!/usr/bin/env python3
"""Writes seeds for the Info.plist fuzz target into the folder given: lists
up to the size limit (64 KiB) that are nested deeply, nested just around the
reader's limit of 256 levels behind markup that nests nothing, or that share
one object among many references, in the three forms. scripts/fuzz.sh runs
it before each run of the target."""
import os
import sys

LIMIT = 64 * 1024
MAX_DEPTH = 256


# ---- XML -----------------------------------------------------------------

def xml(body, prolog=""):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n' + prolog +
            '<plist version="1.0"><dict><key>CFBundleIdentifier</key>'
            '<string>com.example.seed</string>' + body + '</dict></plist>\n').encode()


def xml_deep(depth, opening="<array>", closing="</array>", prolog=""):
    """"Deep": a string at `depth` (the root is at 0)."""
    levels = depth - 1
    return xml("<key>Deep</key>" + opening * levels + "<string>x</string>" + closing * levels, prolog)


def library_key_hash(key):
    """The XML library's bucket of a dictionary key (4,096 buckets)."""
    h = 5381
    for c in key.encode():
        h = (h * 33 + c) & 0xFFFFFFFF
    return h & 0xFFF


def xml_colliding_keys():
    digits = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    bucket = library_key_hash("aaa")
    body, n = [], 0
    size = len(xml(""))
    while True:
        v, key = n, ""
        while v or len(key) < 3:
            key += digits[v % len(digits)]
            v //= len(digits)
        n += 1
        if library_key_hash(key) != bucket:
            continue
        member = "<key>%s</key><true/>" % key
        if size + len(member) > LIMIT:
            break
        body.append(member)
        size += len(member)
    return xml("".join(body))


def xml_seeds():
    seeds = {}
    around = {
        "arrays": ("<array>", "</array>", ""),
        "dicts": ("<dict><key>k</key>", "</dict>", ""),
        "empty_beside": ("<array><array/><dict/><array />", "</array>", ""),
        "comment": ("<array><!-- </array> <array> -->", "</array>", ""),
        "instruction": ('<array><?pi "?></array>" ?>', "</array>", ""),
        "cdata": ("<array><string><![CDATA[</array>]]></string>", "</array>", ""),
        "attribute": ('<array a="></array>">', "</array>", ""),
        "blank_close": ("<array >", "</array\n>", ""),
        "doctype": ("<array>", "</array>", '<!DOCTYPE plist [ <!ENTITY e "</array>]>"> ]>\n'),
        "plist_inside": ("<array><plist>", "</plist></array>", ""),
    }
    for name, (opening, closing, prolog) in around.items():
        for depth in (MAX_DEPTH, MAX_DEPTH + 1):
            seeds["xml_%s_%d" % (name, depth)] = xml_deep(depth, opening, closing, prolog)
    # As deep as the size limit allows, closed and not.
    closed = (LIMIT - len(xml_deep(1))) // len("<array></array>")
    seeds["xml_deepest_closed"] = xml_deep(closed)
    head = b'<?xml version="1.0"?><plist><dict><key>Deep</key>'
    seeds["xml_deepest_unclosed"] = head + b"<array>" * ((LIMIT - len(head)) // 7)
    seeds["xml_many_plist_elements"] = b"<plist>" * (LIMIT // 7)
    seeds["xml_empty_containers"] = xml("<key>A</key><array>" + "<array/>" * ((LIMIT - 200) // 8) + "</array>")
    seeds["xml_colliding_keys"] = xml_colliding_keys()
    seeds["xml_references"] = xml("<key>T</key><string>" + "&lt;" * ((LIMIT - 200) // 4) + "</string>")
    return seeds


# ---- binary -----------------------------------------------------------------

def marker(kind, count):
    if count < 15:
        return bytes([kind << 4 | count])
    width = 0
    while width < 3 and count >> (8 << width):
        width += 1
    return bytes([kind << 4 | 0xF, 0x10 | width]) + count.to_bytes(1 << width, "big")


def text(value):
    if isinstance(value, bytes):
        return marker(0x5, len(value)) + value
    units = value.encode("utf-16-be")
    return marker(0x6, len(units) // 2) + units


def width_of(largest):
    w = 1
    while w < 8 and largest >> (8 * w):
        w += 1
    return w


def binary(objects, ref_size=None):
    """objects: each a callable taking the reference size and giving the
    object's bytes (with its marker); object 0 is the top."""
    ref_size = ref_size or width_of(len(objects))
    out = bytearray(b"bplist00")
    offsets = []
    for make in objects:
        offsets.append(len(out))
        out += make(ref_size)
    table = len(out)
    offset_size = width_of(table)
    for off in offsets:
        out += off.to_bytes(offset_size, "big")
    out += bytes(6) + bytes([offset_size, ref_size])
    out += len(objects).to_bytes(8, "big") + (0).to_bytes(8, "big") + table.to_bytes(8, "big")
    return bytes(out)


def const(data):
    return lambda ref_size: data


def refs(numbers, ref_size):
    return b"".join(n.to_bytes(ref_size, "big") for n in numbers)


def dictionary(pairs):
    return lambda r: marker(0xD, len(pairs)) + refs([k for k, _ in pairs], r) + refs([v for _, v in pairs], r)


def array(numbers):
    return lambda r: marker(0xA, len(numbers)) + refs(numbers, r)


def binary_seeds():
    seeds = {}
    for wide in (False, True):
        suffix = "_utf16" if wide else ""
        shared = "\u00e9" * 27000 if wide else b"v" * 54000
        keys = [("key %d" % i).encode() for i in range(500)]
        objects = [dictionary([(2 + i, 1) for i in range(len(keys))]), const(text(shared))]
        objects += [const(text(k)) for k in keys]
        seeds["binary_shared_text" + suffix] = binary(objects)
        key = "\u00e9" * 10000 if wide else b"k" * 20000
        seeds["binary_shared_key" + suffix] = binary(
            [dictionary([(1, 2)] * 20000), const(text(key)), const(text(b"v"))])
    # Arrays around a string at each depth; and as deep as the limit allows.
    for depth in (MAX_DEPTH, MAX_DEPTH + 1, 9000):
        objects = [dictionary([(1, 2)]), const(text(b"Deep"))]
        objects += [array([3 + i]) for i in range(depth - 1)]
        objects.append(const(text(b"x")))
        seeds["binary_deep_%d" % depth] = binary(objects)
    # Each level names the next twice: a tree of 2^255 values if unfolded.
    objects = [dictionary([(1, 2)]), const(text(b"Twice"))]
    objects += [array([3 + i, 3 + i]) for i in range(MAX_DEPTH - 1)]
    objects.append(const(text(b"x")))
    seeds["binary_shared_twice"] = binary(objects)
    # Two key objects with one text.
    seeds["binary_same_text_keys"] = binary(
        [dictionary([(1, 3), (2, 4), (1, 4)]), const(text(b"k")), const(text("k")), const(text(b"a")),
         const(text(b"b"))])
    return seeds


# ---- the old text form ----------------------------------------------------------

def text_seeds():
    seeds = {}
    for depth in (MAX_DEPTH, MAX_DEPTH + 1, 30000):
        levels = depth - 1
        seeds["text_arrays_%d" % depth] = ("{ Deep = " + "(" * levels + "x" + ")" * levels + "; }").encode()
    levels = MAX_DEPTH
    seeds["text_dicts_%d" % (levels + 1)] = ("{ a = " + "{ a = " * levels + "x;" + " };" * levels + " }").encode()
    seeds["text_long_string"] = ('{ CFBundleIdentifier = "' + "\\U00e9\\n\\101" * 5000 + '"; }').encode()
    return seeds


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for name, data in {**xml_seeds(), **binary_seeds(), **text_seeds()}.items():
        assert len(data) <= LIMIT, (name, len(data))
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()

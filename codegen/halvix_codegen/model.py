# halvix-codegen: the model the XML is read into (interfaces, members,
# arguments, D-Bus types) and the error of bad input.
#
# SPDX-License-Identifier: LGPL-2.1-or-later

DOCSTRING = "org.gtk.GDBus.DocString"
DEPRECATED = "org.freedesktop.DBus.Deprecated"
C_NAME = "org.gtk.GDBus.C.Name"
EMITS_CHANGED = "org.freedesktop.DBus.Property.EmitsChangedSignal"
NO_REPLY = "org.freedesktop.DBus.Method.NoReply"
PROPERTIES_IFACE = "org.freedesktop.DBus.Properties"

BASIC = "ybnqiuxtdsogh"


class Refusal(Exception):
    """Bad input: FILE:LINE: reason."""

    def __init__(self, path, line, reason):
        super().__init__(f"{path}:{line}: {reason}")


# ---- D-Bus types ---------------------------------------------------------------


class Type:
    """One complete D-Bus type."""

    def __init__(self, sig, kind, children=()):
        self.sig, self.kind, self.children = sig, kind, list(children)

    def has(self, code):
        return self.kind == code or any(c.has(code) for c in self.children)


def parse_signature(sig):
    """The complete types of a signature; ValueError with a reason."""
    if len(sig) > 255:
        raise ValueError("a signature has at most 255 characters")
    pos = 0

    def one(depth_a, depth_s):
        nonlocal pos
        if pos >= len(sig):
            raise ValueError("the signature ends inside a type")
        c = sig[pos]
        start = pos
        pos += 1
        if c in BASIC or c == "v":
            return Type(c, c)
        if c == "a":
            if depth_a >= 32:
                raise ValueError("arrays nest deeper than 32")
            if pos < len(sig) and sig[pos] == "{":
                pos += 1
                if pos >= len(sig) or sig[pos] not in BASIC:
                    raise ValueError("a dictionary key must be a basic type")
                key = one(depth_a + 1, depth_s)
                value = one(depth_a + 1, depth_s)
                if pos >= len(sig) or sig[pos] != "}":
                    raise ValueError("a dictionary entry holds exactly a key and a value")
                pos += 1
                return Type(sig[start:pos], "{", [key, value])
            element = one(depth_a + 1, depth_s)
            return Type(sig[start:pos], "a", [element])
        if c == "(":
            if depth_s >= 32:
                raise ValueError("structures nest deeper than 32")
            fields = []
            while pos < len(sig) and sig[pos] != ")":
                fields.append(one(depth_a, depth_s + 1))
            if pos >= len(sig):
                raise ValueError("a structure is not closed")
            if not fields:
                raise ValueError("a structure needs at least one field")
            pos += 1
            return Type(sig[start:pos], "(", fields)
        raise ValueError(f"'{c}' is not a D-Bus type code")

    types = []
    while pos < len(sig):
        types.append(one(0, 0))
    return types


def parse_single(sig):
    types = parse_signature(sig)
    if len(types) != 1:
        raise ValueError(f"'{sig}' is not one complete type")
    return types[0]


# ---- Interfaces and their members ------------------------------------------------


class Arg:
    def __init__(self, name, type_, direction, doc):
        self.name, self.type, self.direction, self.doc = name, type_, direction, doc
        self.ident = None       # its C++ name (names.name_identifiers)
        self.line = None        # where the XML describes it


class Member:
    def __init__(self, kind, name, line, doc, deprecated, c_name):
        self.kind, self.name, self.line = kind, name, line
        self.doc, self.deprecated = doc, deprecated
        self.c_name = c_name    # its org.gtk.GDBus.C.Name, or None
        self.snake = None       # its C++ names (names.name_identifiers)
        self.ident = None
        self.args = []
        self.type = None        # a property's
        self.access = None      # a property's: read, write, readwrite
        self.emits = "true"     # a property's EmitsChangedSignal
        self.no_reply = False   # a method's
        self.route = None       # a property's change route name

    def ins(self):
        return [a for a in self.args if a.direction == "in"]

    def outs(self):
        return [a for a in self.args if a.direction == "out"]

    def has(self, code):
        return any(a.type.has(code) for a in self.args) or (
            self.type is not None and self.type.has(code))


class Interface:
    def __init__(self, name, line, doc, deprecated, element, path):
        self.name, self.line, self.doc, self.deprecated = name, line, doc, deprecated
        self.element, self.path = element, path
        self.methods, self.signals, self.properties = [], [], []
        self.skipped = []  # (line, text): members left out of every output
        self.mock_skipped = []  # (line, text): helpers left out of the mock header only

    def members(self):
        return self.methods + self.signals + self.properties

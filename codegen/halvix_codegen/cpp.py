# halvix-codegen: what every C++ emitter writes: the C++ types of D-Bus
# types, doc comments, namespaces, guards and string literals.
#
# SPDX-License-Identifier: LGPL-2.1-or-later
import os
import re

from .names import identifier

# ---- C++ types -----------------------------------------------------------------------
#
# The one table of the D-Bus types the layer maps: for each basic type and
# 'v', (the owned type: replies, property values, container elements; an
# in-argument, or None for a const reference to the owned type; a handler
# parameter, the cheapest the layer takes). Containers are made of their
# elements below. A type with a code not here is left out of the output,
# with a note (parse.py asks mapped()). A UnixFd owns its descriptor: it
# goes in by const reference, and a route borrows it.

TYPES = {
    "y": ("std::uint8_t", "std::uint8_t", "std::uint8_t"),
    "b": ("bool", "bool", "bool"),
    "n": ("std::int16_t", "std::int16_t", "std::int16_t"),
    "q": ("std::uint16_t", "std::uint16_t", "std::uint16_t"),
    "i": ("std::int32_t", "std::int32_t", "std::int32_t"),
    "u": ("std::uint32_t", "std::uint32_t", "std::uint32_t"),
    "x": ("std::int64_t", "std::int64_t", "std::int64_t"),
    "t": ("std::uint64_t", "std::uint64_t", "std::uint64_t"),
    "d": ("double", "double", "double"),
    "s": ("std::string", "std::string_view", "const char *"),
    "o": ("halvix::ObjectPath", None, "halvix::ObjectPathView"),
    "g": ("halvix::Signature", None, "halvix::SignatureView"),
    "v": ("halvix::Variant", None, "halvix::VariantRef"),
    "h": ("halvix::UnixFd", None, "const halvix::UnixFd &"),
}
# Handler parameters of whole containers that the layer borrows.
BORROWED_CONTAINERS = {"as": "halvix::StrvView", "ay": "halvix::Bytes"}
# Passed by value in calls and defaulted with {} in --check-tu.
SCALARS = {code for code, (own, arg, _) in TYPES.items() if own == arg and code != "s"}


def mapped(t):
    """Whether every type code in t has a C++ type."""
    return (t.kind in TYPES or t.kind in "a{(") and all(mapped(c) for c in t.children)


def owned(t):
    """The owned C++ type of a D-Bus type: replies, property values, and the
    elements of containers."""
    if t.kind in TYPES:
        return TYPES[t.kind][0]
    return {
        "a": lambda: f"std::vector<{owned(t.children[0])}>",
        "{": lambda: f"std::map<{owned(t.children[0])}, {owned(t.children[1])}>",
        "(": lambda: "std::tuple<" + ", ".join(owned(c) for c in t.children) + ">",
    }[t.kind]()


def in_param(t):
    """A method argument: scalars by value, strings as views, the rest by
    const reference."""
    if t.kind in TYPES and TYPES[t.kind][1] is not None:
        return TYPES[t.kind][1]
    return f"const {owned(t)} &"


def borrowed(t):
    """The cheapest handler parameter the layer accepts for a D-Bus type."""
    if t.kind in TYPES:
        return TYPES[t.kind][2]
    if t.sig in BORROWED_CONTAINERS:
        return BORROWED_CONTAINERS[t.sig]
    return f"const {owned(t)} &"


def declare(type_, name):
    """"const char *name", "double name"."""
    return f"{type_}{name}" if type_.endswith(("*", "&")) else f"{type_} {name}"


def needs_map(types):
    return any(t.has("{") for t in types)


# ---- Writing C++ -------------------------------------------------------------------------------------


def doc_escape(text):
    return text.replace("*/", "* /").replace("\\", "\\\\").replace("@", "\\@")


def doc_block(lines, indent):
    """A /** */ comment of the given entries (None skipped): prose is
    wrapped and set apart by blank lines, @-commands follow each other."""
    lines = [l for l in lines if l is not None]
    if not lines:
        return []
    out = [indent + "/**"]
    previous = None
    for entry in lines:
        command = entry.startswith("@") and not entry.startswith("@brief")
        if previous is not None and not (command and previous):
            out.append(indent + " *")
        text = entry if "\n" in entry else wrap(entry, 96 - len(indent))
        for part in text.split("\n"):
            out.append((indent + " * " + part).rstrip())
        previous = command
    out.append(indent + " */")
    return out


def wrap(text, width=74):
    words, lines, line = text.split(), [], ""
    for w in words:
        if line and len(line) + 1 + len(w) > width:
            lines.append(line)
            line = w
        else:
            line = f"{line} {w}" if line else w
    if line:
        lines.append(line)
    return "\n".join(lines)


def doc_text(doc):
    return "\n\n".join(wrap(doc_escape(p)) for p in doc.split("\n\n")) if doc else None


def namespace_of(iface, options):
    name = iface.name
    if options.interface_prefix and name.startswith(options.interface_prefix):
        name = name[len(options.interface_prefix):]
    parts = [identifier(p) for p in name.split(".") if p]
    if options.namespace:
        parts = options.namespace.split("::") + parts
    return "::".join(parts)


def guard_of(iface, suffix):
    return "HALVIX_GENERATED_" + re.sub(r"[^A-Za-z0-9]", "_", iface.name).upper() + suffix


def cstr(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def reply_type(outs):
    if not outs:
        return "void"
    if len(outs) == 1:
        return owned(outs[0].type)
    return "std::tuple<" + ", ".join(owned(a.type) for a in outs) + ">"


def sig_of(args):
    return "(" + "".join(a.type.sig for a in args) + ")"


def deprecated_attr(member):
    return "[[deprecated]] " if member.deprecated else ""


def banner(iface, options, what):
    return [f"/* {iface.name}: {what}",
            f" * Generated by halvix-codegen {options.version} from "
            f"{os.path.basename(iface.path)}; do not edit.",
            " */"]


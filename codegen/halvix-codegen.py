#!/usr/bin/env python3
# halvix-codegen: typed C++ access to D-Bus interfaces for <halvix.hpp>,
# and a python-dbusmock template that serves the same interfaces, from
# introspection XML.
#
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# Python 3 and its standard library only: Python is what the build
# already runs (Meson is Python, the test kit's mocks are), it needs no
# compilation step, so it runs unchanged in a cross build, and its expat
# parser reports the line of every element, which a refusal names.
"""Writes one C++17 header per D-Bus interface found in introspection XML.

    halvix-codegen [OPTIONS] XML...

For each interface: NAME.hpp (constants, a typed halvix::DbusCore view,
in the versioned inline namespace of <halvix.hpp>); with --mock also
NAME-mock.py (a python-dbusmock template) and NAME-mock.hpp (typed emit
and set helpers over <halvix-testkit.h>). NAME is the interface name.
Bad input is refused with FILE:LINE: reason, and nothing is written.
"""
import argparse
import keyword
import os
import re
import sys
import tempfile
import xml.parsers.expat

VERSION = "@VERSION@"
PROPERTIES_IFACE = "org.freedesktop.DBus.Properties"

# ---- Errors ------------------------------------------------------------------


class Refusal(Exception):
    """Bad input: FILE:LINE: reason."""

    def __init__(self, path, line, reason):
        super().__init__(f"{path}:{line}: {reason}")


# ---- Parsing, with line numbers ------------------------------------------------


class Element:
    def __init__(self, tag, attrs, line, comment):
        self.tag, self.attrs, self.line = tag, attrs, line
        self.children, self.text = [], []
        self.comment = comment  # the XML comment right before it, or None

    def find_all(self, tag):
        return [c for c in self.children if c.tag == tag]

    def all_text(self):
        parts = list(self.text)
        for child in self.children:
            parts.append(child.all_text())
        return " ".join(p for p in parts if p.strip())


def parse_xml(path):
    """The document's root Element; Refusal for malformed XML."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise Refusal(path, 0, f"cannot read: {e.strerror}") from e
    parser = xml.parsers.expat.ParserCreate()
    stack, roots, pending = [], [], [None]

    def start(tag, attrs):
        element = Element(tag, attrs, parser.CurrentLineNumber, pending[0])
        pending[0] = None
        (stack[-1].children if stack else roots).append(element)
        stack.append(element)

    def end(_tag):
        stack.pop()
        pending[0] = None

    def chars(text):
        if stack:
            stack[-1].text.append(text)
            if text.strip():
                pending[0] = None

    def comment(text):
        pending[0] = text

    parser.StartElementHandler = start
    parser.EndElementHandler = end
    parser.CharacterDataHandler = chars
    parser.CommentHandler = comment
    # Introspection files carry a DOCTYPE; nothing is fetched for it.
    parser.SetParamEntityParsing(xml.parsers.expat.XML_PARAM_ENTITY_PARSING_NEVER)
    try:
        parser.Parse(data, True)
    except xml.parsers.expat.ExpatError as e:
        raise Refusal(path, e.lineno, f"not well-formed XML: {xml.parsers.expat.ErrorString(e.code)}") from e
    return roots[0]


# ---- D-Bus names and signatures --------------------------------------------------

MEMBER_RE = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
ELEMENT_RE = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
BASIC = "ybnqiuxtdsogh"


def is_interface_name(name):
    if not name or len(name) > 255:
        return False
    parts = name.split(".")
    return len(parts) >= 2 and all(ELEMENT_RE.match(p) for p in parts)


def is_member_name(name):
    return bool(name) and len(name) <= 255 and bool(MEMBER_RE.match(name))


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


# ---- C++ names ---------------------------------------------------------------------

CPP_KEYWORDS = set("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t
char16_t char32_t class compl concept const consteval constexpr constinit const_cast
continue co_await co_return co_yield decltype default delete do double dynamic_cast
else enum explicit export extern false float for friend goto if inline int long
mutable namespace new noexcept not not_eq nullptr operator or or_eq private
protected public register reinterpret_cast requires return short signed sizeof
static static_assert static_cast struct switch template this thread_local throw
true try typedef typeid typename union unsigned using virtual void volatile wchar_t
while xor xor_eq final override import module
""".split())
# Names the generated code uses itself, and macros of the C library that a
# plain identifier would collide with.
RESERVED = CPP_KEYWORDS | {"errno", "assert", "stdin", "stdout", "stderr", "unix", "linux",
                           "major", "minor", "makedev", "TRUE", "FALSE", "NULL",
                           "halvix", "std", "handler", "error"}


def snake_case(name):
    """CamelCase to snake_case, as GLib's code generator users know it:
    an underscore before an upper-case letter that follows a lower-case
    letter or a digit, everything lower-case; existing underscores kept
    ("GetIPv4Config" -> "get_ipv4_config", "DBus" -> "dbus")."""
    out = []
    prev_lower = False
    for c in name:
        if c == "_":
            out.append("_")
            prev_lower = False
            continue
        if c.isupper():
            if prev_lower:
                out.append("_")
            prev_lower = False
        else:
            prev_lower = True
        out.append(c.lower())
    return "".join(out)


def escape(ident):
    """A reserved word or a name the code takes for itself gets a trailing
    underscore; so does a leading underscore before an upper-case letter
    or a double underscore, which C++ reserves."""
    if ident in RESERVED or keyword.iskeyword(ident):
        return ident + "_"
    if "__" in ident or re.match(r"^_[A-Z]", ident):
        return "n" + ident.replace("__", "_")
    return ident


def identifier(name):
    return escape(snake_case(name))


# ---- C++ types -----------------------------------------------------------------------

SCALARS = {"y": "std::uint8_t", "b": "bool", "n": "std::int16_t", "q": "std::uint16_t",
           "i": "std::int32_t", "u": "std::uint32_t", "x": "std::int64_t",
           "t": "std::uint64_t", "d": "double"}


def owned(t):
    """The owned C++ type of a D-Bus type: replies, property values, and the
    elements of containers."""
    if t.kind in SCALARS:
        return SCALARS[t.kind]
    return {"s": "std::string", "o": "halvix::ObjectPath", "g": "halvix::Signature",
            "v": "halvix::Variant"}.get(t.kind) or {
        "a": lambda: f"std::vector<{owned(t.children[0])}>",
        "{": lambda: f"std::map<{owned(t.children[0])}, {owned(t.children[1])}>",
        "(": lambda: "std::tuple<" + ", ".join(owned(c) for c in t.children) + ">",
    }[t.kind]()


def in_param(t):
    """A method argument: scalars by value, strings as views, the rest by
    const reference."""
    if t.kind in SCALARS:
        return SCALARS[t.kind]
    if t.kind == "s":
        return "std::string_view"
    return f"const {owned(t)} &"


def borrowed(t):
    """The cheapest handler parameter the layer accepts for a D-Bus type."""
    if t.kind in SCALARS:
        return SCALARS[t.kind]
    simple = {"s": "const char *", "o": "halvix::ObjectPathView", "g": "halvix::SignatureView",
              "v": "halvix::VariantRef"}
    if t.kind in simple:
        return simple[t.kind]
    if t.sig == "as":
        return "halvix::StrvView"
    if t.sig == "ay":
        return "halvix::Bytes"
    return f"const {owned(t)} &"


def declare(type_, name):
    """"const char *name", "double name"."""
    return f"{type_}{name}" if type_.endswith(("*", "&")) else f"{type_} {name}"


def needs_map(types):
    return any(t.has("{") for t in types)


# ---- Python values for the mock ---------------------------------------------------------

PY_SCALARS = {"y": "dbus.Byte(0)", "b": "dbus.Boolean(False)", "n": "dbus.Int16(0)",
              "q": "dbus.UInt16(0)", "i": "dbus.Int32(0)", "u": "dbus.UInt32(0)",
              "x": "dbus.Int64(0)", "t": "dbus.UInt64(0)", "d": "dbus.Double(0.0)",
              "s": "dbus.String('')", "o": "dbus.ObjectPath('/')", "g": "dbus.Signature('')"}


def py_default(t, variant_level=0):
    """A typed dbus-python value of type t: zero, empty or '/'."""
    if t.kind in PY_SCALARS:
        value = PY_SCALARS[t.kind]
        return value if not variant_level else value[:-1] + f", variant_level={variant_level})"
    if t.kind == "v":
        return "dbus.Boolean(False, variant_level=%d)" % (variant_level + 1)
    level = f", variant_level={variant_level}" if variant_level else ""
    if t.kind == "a":
        return f"dbus.Array([], signature='{t.children[0].sig}'{level})"
    if t.kind == "{":
        return f"dbus.Dictionary({{}}, signature='{t.children[0].sig}{t.children[1].sig}'{level})"
    fields = ", ".join(py_default(c) for c in t.children)
    return f"dbus.Struct(({fields},), signature='{t.sig[1:-1]}'{level})"


# ---- The model ---------------------------------------------------------------------------------

DOCSTRING = "org.gtk.GDBus.DocString"
DEPRECATED = "org.freedesktop.DBus.Deprecated"
C_NAME = "org.gtk.GDBus.C.Name"
EMITS_CHANGED = "org.freedesktop.DBus.Property.EmitsChangedSignal"
NO_REPLY = "org.freedesktop.DBus.Method.NoReply"


class Arg:
    def __init__(self, name, type_, direction, doc):
        self.name, self.type, self.direction, self.doc = name, type_, direction, doc
        self.ident = None


class Member:
    def __init__(self, kind, name, line, doc, deprecated, c_name):
        self.kind, self.name, self.line = kind, name, line
        self.doc, self.deprecated = doc, deprecated
        self.snake = snake_case(c_name or name)
        self.ident = escape(self.snake)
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


class Interface:
    def __init__(self, name, line, doc, deprecated, element, path):
        self.name, self.line, self.doc, self.deprecated = name, line, doc, deprecated
        self.element, self.path = element, path
        self.methods, self.signals, self.properties = [], [], []
        self.skipped = []  # (line, text)

    def members(self):
        return self.methods + self.signals + self.properties


def annotations(element, path):
    out = {}
    for a in element.find_all("annotation"):
        name, value = a.attrs.get("name"), a.attrs.get("value")
        if name is None or value is None:
            raise Refusal(path, a.line, "an annotation needs a name and a value")
        out[name] = value
    return out


def doc_of(element, notes):
    """The element's documentation: its DocString annotation, else its
    doc:doc element, else the XML comment right before it."""
    if DOCSTRING in notes:
        return clean_doc(notes[DOCSTRING])
    for child in element.children:
        if child.tag == "doc:doc":
            return clean_doc(child.all_text())
    if element.comment:
        lines = element.comment.strip("\n").splitlines()
        name = element.attrs.get("name", "")
        # gtk-doc style: the first line is "Name:" (or the interface's).
        if lines and lines[0].strip().rstrip(":") in (name, name.split(".")[-1]):
            lines = lines[1:]
        text = clean_doc("\n".join(lines))
        if text and not set(text) <= set("*- "):
            return text
    return None


def clean_doc(text):
    paragraphs = re.split(r"\n\s*\n", text.strip())
    out = [" ".join(p.split()) for p in paragraphs if p.strip()]
    return "\n\n".join(out) or None


def truthy(value):
    return value.strip().lower() in ("true", "1", "yes")


def load_interfaces(path):
    root = parse_xml(path)
    if root.tag != "node":
        raise Refusal(path, root.line, f"the root element is <{root.tag}>, not <node>")
    interfaces = []
    seen = {}
    for element in root.find_all("interface"):
        iface = load_interface(path, element)
        if iface.name in seen:
            raise Refusal(path, element.line,
                          f"interface {iface.name} is described twice (first on line {seen[iface.name]})")
        seen[iface.name] = element.line
        interfaces.append(iface)
    if not interfaces:
        raise Refusal(path, root.line, "no <interface> element")
    return interfaces


def load_interface(path, element):
    name = element.attrs.get("name")
    if name is None:
        raise Refusal(path, element.line, "an interface needs a name")
    if not is_interface_name(name):
        raise Refusal(path, element.line, f"'{name}' is not a D-Bus interface name")
    notes = annotations(element, path)
    iface = Interface(name, element.line, doc_of(element, notes),
                      truthy(notes.get(DEPRECATED, "false")), element, path)
    default_emits = notes.get(EMITS_CHANGED, "true")
    names = {}
    for child in element.children:
        if child.tag not in ("method", "signal", "property"):
            continue
        member = load_member(path, child, default_emits)
        first = names.get((child.tag, member.name))
        if first is not None:
            raise Refusal(path, child.line,
                          f"{child.tag} {member.name} is described twice (first on line {first})")
        names[(child.tag, member.name)] = child.line
        unmapped = [a for a in member.args if a.type.has("h")] + (
            [member] if member.type is not None and member.type.has("h") else [])
        if unmapped:
            iface.skipped.append((child.line, f"{child.tag} {member.name}: the layer maps no "
                                              "Unix file descriptors (h)"))
            continue
        {"method": iface.methods, "signal": iface.signals,
         "property": iface.properties}[child.tag].append(member)
    name_identifiers(iface)
    return iface


def load_member(path, element, default_emits):
    kind = element.tag
    name = element.attrs.get("name")
    if name is None:
        raise Refusal(path, element.line, f"a {kind} needs a name")
    if not is_member_name(name):
        raise Refusal(path, element.line, f"'{name}' is not a D-Bus member name")
    notes = annotations(element, path)
    member = Member(kind, name, element.line, doc_of(element, notes),
                    truthy(notes.get(DEPRECATED, "false")), notes.get(C_NAME))
    if kind == "property":
        sig = element.attrs.get("type")
        if sig is None:
            raise Refusal(path, element.line, f"property {name} needs a type")
        try:
            member.type = parse_single(sig)
        except ValueError as e:
            raise Refusal(path, element.line, f"property {name}: bad type '{sig}': {e}") from e
        access = element.attrs.get("access")
        if access is None:
            raise Refusal(path, element.line,
                          f"property {name} needs an access (read, write or readwrite)")
        if access not in ("read", "write", "readwrite"):
            raise Refusal(path, element.line,
                          f"property {name}: access is '{access}', not read, write or readwrite")
        member.access = access
        member.emits = notes.get(EMITS_CHANGED, default_emits)
        return member
    member.no_reply = kind == "method" and truthy(notes.get(NO_REPLY, "false"))
    for i, a in enumerate(element.find_all("arg")):
        sig = a.attrs.get("type")
        if sig is None:
            raise Refusal(path, a.line, f"{kind} {name}: an argument needs a type")
        try:
            t = parse_single(sig)
        except ValueError as e:
            raise Refusal(path, a.line, f"{kind} {name}: bad type '{sig}': {e}") from e
        direction = a.attrs.get("direction", "in" if kind == "method" else "out")
        if kind == "signal" and direction != "out":
            raise Refusal(path, a.line, f"signal {name}: a signal's arguments have direction out")
        if direction not in ("in", "out"):
            raise Refusal(path, a.line, f"{kind} {name}: direction is '{direction}', not in or out")
        arg_name = a.attrs.get("name")
        if arg_name is not None and not re.match(r"^[A-Za-z_][A-Za-z0-9_-]*$", arg_name):
            raise Refusal(path, a.line, f"{kind} {name}: '{arg_name}' is not an argument name")
        member.args.append(Arg(arg_name or f"arg{i}", t, direction,
                               doc_of(a, annotations(a, path))))
    if member.no_reply and member.outs():
        raise Refusal(path, element.line, f"method {name} has no reply (NoReply) but out arguments")
    return member


def name_identifiers(iface):
    """C++ names of the members and arguments; clashes are resolved or
    refused."""
    used = {}

    def claim(ident, member, what):
        other = used.get(ident)
        if other is not None and other is not member:
            raise Refusal(iface.path, member.line,
                          f"{member.kind} {member.name} and {other.kind} {other.name} both "
                          f"become '{ident}' in C++ (set {C_NAME} on one of them)")
        used[ident] = member

    for kind, members in (("method", iface.methods), ("signal", iface.signals),
                          ("property", iface.properties)):
        seen = {}
        for m in members:
            if m.ident in seen:
                raise Refusal(iface.path, m.line,
                              f"{kind}s {seen[m.ident].name} and {m.name} both become "
                              f"'{m.ident}' in C++ (set {C_NAME} on one of them)")
            seen[m.ident] = m
    for m in iface.methods:
        claim(f"call_{m.snake}_sync", m, "call")
        claim(f"call_{m.snake}_async", m, "call")
    for s in iface.signals:
        claim(f"on_{s.snake}", s, "route")
    for p in iface.properties:
        # A signal FooChanged and a property Foo would share on_foo_changed:
        # the property's route gives way.
        route = f"on_{p.snake}_changed"
        if route in used:
            route = f"on_{p.snake}_property_changed"
        p.route = route
        for ident in (f"get_{p.snake}", f"set_{p.snake}", route):
            claim(ident, p, "property")
    for m in iface.methods + iface.signals:
        taken = set()
        for a in m.args:
            ident = identifier(a.name.replace("-", "_"))
            while ident in taken:
                ident += "_"
            taken.add(ident)
            a.ident = ident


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


def header_includes(iface):
    types = [a.type for m in iface.methods + iface.signals for a in m.args]
    types += [p.type for p in iface.properties]
    std_headers = ["cstdint", "string", "string_view", "tuple", "utility", "vector"]
    if needs_map(types):
        std_headers.append("map")
    return ["#include <halvix/codegen.hpp>", ""] + [f"#include <{h}>" for h in sorted(std_headers)]


# Blocking members are templates of no parameter the caller gives: only
# those a plugin calls are instantiated, so a header of a large interface
# costs a plugin that uses three of its members little more to compile
# than those three written by hand.
LAZY = "template <int = 0> "


def write_method(m, out):
    ins, outs = m.ins(), m.outs()
    r = reply_type(outs)
    params = [declare(in_param(a.type), a.ident) for a in ins]
    names = [a.ident for a in ins]
    single_struct = len(outs) == 1 and outs[0].type.kind == "("
    arg_docs = [f"@param {a.ident} {a.name} ({a.type.sig})" + (": " + doc_escape(a.doc) if a.doc else "")
                for a in ins]
    if outs:
        ret_doc = "@return " + ", ".join(f"{a.name} ({a.type.sig})" for a in outs) + \
            ", or the error"
    else:
        ret_doc = "@return success, or the error"
    attr = deprecated_attr(m)
    if not m.no_reply:
        lines = [f"{m.name}{sig_of(ins)} -> {sig_of(outs)}: blocks until the reply."]
        if m.doc:
            lines.append(doc_text(m.doc))
        out += doc_block(lines + arg_docs + [ret_doc], "  ")
        out.append(f"  {LAZY}{attr}halvix::Result<{r}> call_{m.snake}_sync ({', '.join(params)}) const")
        out.append("  {")
        helper = "call_sync_struct" if single_struct else "call_sync"
        targs = r if single_struct else ", ".join(owned(a.type) for a in outs)
        call_args = ", ".join(["id_", f"methods::{m.ident}"] + names)
        if single_struct:
            out.append(f"    return halvix::codegen::{helper}<{targs}> (*plugin_, {call_args});")
        else:
            out.append(f"    return plugin_->call_sync<{targs}> ({call_args});")
        out.append("  }")
    lines = [f"{m.name}{sig_of(ins)} -> {sig_of(outs)}, without blocking: @p handler takes a "
             f"halvix::Result<{r}> and runs once, in the plugin's main context."]
    if m.no_reply:
        lines.append("The service sends no reply (NoReply): the handler sees the timeout.")
    out += doc_block(lines + arg_docs + ["@param handler the handler",
                                         "@return the call's handle, or the refusal"], "  ")
    hparams = ", ".join(params + ["F &&handler"])
    out.append(f"  template <class F> {attr}halvix::Result<halvix::CallHandle> "
               f"call_{m.snake}_async ({hparams}) const")
    out.append("  {")
    out.append(f"    constexpr int shape = halvix::codegen::async_shape<F, {r}> ();")
    out.append(f"    static_assert (shape != halvix::codegen::kMismatch,")
    out.append(f"                   {cstr(f'halvix: the handler of {m.name} takes a halvix::Result<{r}>')});")
    call_args = ", ".join(["id_", f"methods::{m.ident}", "std::forward<F> (handler)"] + names)
    kind = "true" if single_struct else "false"
    out.append(f"    return halvix::codegen::call_async<shape, {r}, {kind}> (*plugin_, {call_args});")
    out.append("  }")
    out.append("")


def write_signal(s, out):
    sig = sig_of(s.args)
    shape = ", ".join(declare(borrowed(a.type), a.ident) for a in s.args) or "no parameters"
    lines = [f"Routes signal {s.name}{sig} to @p handler, whose parameters have exactly the "
             f"signal's D-Bus types, e.g. ({shape}); see halvix::DbusCore::on_signal()."]
    if s.doc:
        lines.append(doc_text(s.doc))
    for a in s.args:
        if a.doc:
            lines.append(f"{a.name} ({a.type.sig}): {doc_escape(a.doc)}")
    out += doc_block(lines + ["@param handler the handler, stored inline",
                              "@return success, or the error of on_signal()"], "  ")
    types = ", ".join(owned(a.type) for a in s.args) or "no parameters"
    msg = f"halvix: the handler of signal {s.name} takes {sig}: {types} (or their views)"
    out.append(f"  template <class F> {deprecated_attr(s)}halvix::Result<void> "
               f"on_{s.snake} (const F &handler) const noexcept")
    out.append("  {")
    out.append(f"    constexpr int shape = halvix::codegen::signal_shape<F> ({cstr(sig)});")
    out.append(f"    static_assert (shape != halvix::codegen::kMismatch, {cstr(msg)});")
    out.append(f"    return halvix::codegen::route_signal<shape> (*plugin_, id_, signals::{s.ident}, handler);")
    out.append("  }")
    out.append("")


def write_property(p, out):
    t = p.type
    T = owned(t)
    attr = deprecated_attr(p)
    doc = doc_text(p.doc) if p.doc else None
    if p.access in ("read", "readwrite"):
        out += doc_block([f"Reads property {p.name} ({t.sig}, {p.access}) with Get; blocks until "
                          "the reply.", doc, "@return the value, or the error"], "  ")
        out.append(f"  {LAZY}{attr}halvix::Result<{T}> get_{p.snake} () const")
        out.append("  {")
        out.append(f"    return plugin_->get_property<{T}> (id_, interface_name, properties::{p.ident});")
        out.append("  }")
        if p.emits in ("true", "invalidates"):
            note = None
            if p.emits == "invalidates":
                note = ("The service only invalidates it (EmitsChangedSignal=invalidates): "
                        "changes carry no value, and no handler runs for them.")
            msg = f"halvix: the handler of property {p.name} takes one {T} (or its view)"
            out += doc_block([f"Routes changes of property {p.name} ({t.sig}) to @p handler, "
                              f"which takes the new value ({borrowed(t)}); see "
                              "halvix::DbusCore::on_property_changed().", note,
                              "@param handler the handler, stored inline",
                              "@return success, or the error of on_property_changed()"], "  ")
            out.append(f"  template <class F> {attr}halvix::Result<void> {p.route} "
                       "(const F &handler) const noexcept")
            out.append("  {")
            out.append(f"    constexpr int shape = halvix::codegen::property_shape<F> ({cstr(t.sig)});")
            out.append(f"    static_assert (shape != halvix::codegen::kMismatch, {cstr(msg)});")
            out.append(f"    return halvix::codegen::route_property<shape> (*plugin_, id_, "
                       f"properties::{p.ident}, handler);")
            out.append("  }")
    if p.access in ("write", "readwrite"):
        out += doc_block([f"Writes property {p.name} ({t.sig}, {p.access}) with Set; blocks "
                          "until the reply.", None if p.access == "readwrite" else doc,
                          "@param value the new value", "@return success, or the error"], "  ")
        out.append(f"  {LAZY}{attr}halvix::Result<void> set_{p.snake} ({declare(in_param(t), 'value')}) const")
        out.append("  {")
        out.append(f"    return halvix::codegen::set_property (*plugin_, id_, interface_name, "
                   f"properties::{p.ident}, value);")
        out.append("  }")
    out.append("")


def banner(iface, source, what):
    return [f"/* {iface.name}: {what}",
            f" * Generated by halvix-codegen {VERSION} from {os.path.basename(source)}; do not edit.",
            " */"]


def proxy_header(iface, options):
    ns = namespace_of(iface, options)
    guard = guard_of(iface, "_HPP")
    out = banner(iface, iface.path, "typed access for <halvix.hpp>.")
    out += [f"#ifndef {guard}", f"#define {guard}", ""] + header_includes(iface) + [""]
    out.append(f"namespace {ns} {{")
    out.append("inline namespace HALVIX_HPP_NAMESPACE {")
    out.append("")
    out.append("/** The interface's name. */")
    out.append(f"inline constexpr char interface_name[] = {cstr(iface.name)};")
    for space, members, what in (("methods", iface.methods, "method"),
                                 ("signals", iface.signals, "signal"),
                                 ("properties", iface.properties, "property")):
        out.append("")
        out.append(f"/** The names of the interface's {space}. */")
        out.append(f"namespace {space} {{")
        for m in members:
            out.append(f"inline constexpr char {m.ident}[] = {cstr(m.name)}; ///< {what} {m.name}")
        out.append(f"}}  // namespace {space}")
    out.append("")
    lines = [f"@brief Typed access to {iface.name} on one registered id of a halvix::DbusPlugin."]
    if iface.doc:
        lines.append(doc_text(iface.doc))
    lines.append("A view: a pointer to the plugin and the id, copied freely; every member is an "
                 "inline call of the layer's. The plugin must outlive it.")
    if iface.deprecated:
        lines.append("@deprecated The interface is deprecated.")
    out += doc_block(lines, "")
    out.append("class Proxy {")
    out.append(" public:")
    out.append("  /** A view of id @p id of @p plugin.")
    out.append("   * @param plugin the plugin")
    out.append("   * @param id the id of the object path */")
    out.append("  constexpr Proxy (halvix::DbusCore &plugin, int id) noexcept : plugin_ (&plugin), id_ (id) {}")
    out.append("  /** @return the plugin */")
    out.append("  halvix::DbusCore &plugin () const noexcept { return *plugin_; }")
    out.append("  /** @return the id */")
    out.append("  constexpr int id () const noexcept { return id_; }")
    out.append("")
    out.append(f"  /** halvix::DbusCore::watch() of @p object_path with interface {iface.name}.")
    out.append("   * @param bus_name the watched name")
    out.append("   * @param object_path the object path")
    out.append("   * @param property_interface the property interface; null for none")
    out.append("   * @return success, or the error of watch() */")
    out.append("  halvix::Result<void> watch (const char *bus_name, const char *object_path,")
    out.append(f"                              const char *property_interface = {cstr(PROPERTIES_IFACE)}) const")
    out.append("  {")
    out.append("    return plugin_->watch (id_, bus_name, object_path, interface_name, property_interface);")
    out.append("  }")
    out.append("")
    for m in iface.methods:
        write_method(m, out)
    for s in iface.signals:
        write_signal(s, out)
    for p in iface.properties:
        write_property(p, out)
    out.append(" private:")
    out.append("  halvix::DbusCore *plugin_;")
    out.append("  int               id_;")
    out.append("};")
    out.append("")
    out.append("}  // namespace HALVIX_HPP_NAMESPACE")
    out.append(f"}}  // namespace {ns}")
    out.append("")
    out.append(f"#endif /* {guard} */")
    return "\n".join(out) + "\n"


# ---- The mock ----------------------------------------------------------------------------------------


def serialize(element, indent=""):
    """The element as XML again, without comments and doc elements."""
    attrs = "".join(f' {k}="{xml_escape(v)}"' for k, v in element.attrs.items())
    children = [c for c in element.children if not c.tag.startswith("doc:")]
    if not children:
        return f"{indent}<{element.tag}{attrs}/>"
    inner = "\n".join(serialize(c, indent + "  ") for c in children)
    return f"{indent}<{element.tag}{attrs}>\n{inner}\n{indent}</{element.tag}>"


def xml_escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


def skipped_names(iface):
    return {text.split(":")[0] for _, text in iface.skipped}


def interface_xml(iface):
    """The interface as the mock serves it: the file's, less what the
    generator skipped (the mock cannot serve it either)."""
    skipped = skipped_names(iface)
    kept = [c for c in iface.element.children
            if f"{c.tag} {c.attrs.get('name')}" not in skipped]
    copy = Element(iface.element.tag, iface.element.attrs, iface.element.line, None)
    copy.children = kept
    return serialize(copy)


def py_str(text):
    return repr(text)


def mock_template(iface, options):
    bus_name = options.mock_bus_name or iface.name
    path = options.mock_path or "/" + iface.name.replace(".", "/")
    out = [f"'''python-dbusmock template for {iface.name}.",
           "",
           f"Generated by halvix-codegen {VERSION} from {os.path.basename(iface.path)}; do not edit.",
           "Methods reply zeros and empty values (replace one with AddMethod); properties",
           "start so too, or as the parameters say ({\"Name\": value}). Introspect answers",
           "the interface as the XML describes it.",
           "'''",
           "import dbus",
           "from xml.etree import ElementTree",
           "",
           "from dbusmock.mockobject import DBusMockObject, _convert_args",
           "",
           f"BUS_NAME = {py_str(bus_name)}",
           f"MAIN_OBJ = {py_str(path)}",
           f"MAIN_IFACE = {py_str(iface.name)}",
           "SYSTEM_BUS = True",
           "",
           f"INTERFACE_XML = {py_str(interface_xml(iface))}",
           "",
           "METHODS = ["]
    for m in iface.methods:
        outs = m.outs()
        if not outs:
            code = ""
        elif len(outs) == 1:
            code = "ret = " + py_default(outs[0].type)
        else:
            code = "ret = (" + ", ".join(py_default(a.type) for a in outs) + ")"
        out.append(f"    ({py_str(m.name)}, {py_str(''.join(a.type.sig for a in m.ins()))}, "
                   f"{py_str(''.join(a.type.sig for a in outs))}, {py_str(code)}),")
    out.append("]")
    out.append("")
    out.append("PROPERTIES = {")
    for p in iface.properties:
        # python-dbusmock drops one level of variant from a stored value.
        out.append(f"    {py_str(p.name)}: ({py_str(p.type.sig)}, {py_default(p.type)}),")
    out.append("}")
    out.append("")
    out.append('''

def _introspect(self):
    """The mock's own answer, with the main interface as the XML has it;
    what a test added to that interface is kept."""
    xml = DBusMockObject.Introspect(self, self.path, self.connection)
    tree = ElementTree.fromstring(xml)
    ours = ElementTree.fromstring(INTERFACE_XML)
    names = {(e.tag, e.get('name')) for e in ours}
    for old in tree.findall('interface'):
        if old.get('name') == MAIN_IFACE:
            for e in old:
                if (e.tag, e.get('name')) not in names:
                    ours.append(e)
            tree.remove(old)
    tree.append(ours)
    return ElementTree.tostring(tree, encoding='unicode')


def _one_variant_more(value):
    """python-dbusmock stores a copy of a property's value, which drops its
    variants: a property of type v is put back with its own."""
    signature = getattr(value, 'signature', None)
    level = value.variant_level + 1
    if signature is not None:
        return type(value)(value, signature=signature, variant_level=level)
    return type(value)(value, variant_level=level)


def load(mock, parameters):
    mock.AddMethods(MAIN_IFACE, METHODS)
    values = {}
    for name, (signature, default) in PROPERTIES.items():
        if name in parameters:
            values[name] = _convert_args(signature, [parameters[name]])[0]
        else:
            values[name] = default
    if values:
        mock.AddProperties(MAIN_IFACE, values)
    for name, (signature, _) in PROPERTIES.items():
        if signature == 'v':
            mock.props[MAIN_IFACE][name] = _one_variant_more(values[name])
    mock.AddMethod('org.freedesktop.DBus.Introspectable', 'Introspect', '', 's', _introspect)
'''.strip("\n"))
    return "\n".join(out) + "\n"


def mock_header(iface, options, proxy_name, template):
    ns = namespace_of(iface, options)
    guard = guard_of(iface, "_MOCK_HPP")
    out = banner(iface, iface.path, "a python-dbusmock mock for tests, on <halvix-testkit.h>.")
    out += [f"#ifndef {guard}", f"#define {guard}", "",
            f'#include "{proxy_name}"', "", "#include <halvix-testkit-codegen.hpp>", ""]
    out.append(f"namespace {ns} {{")
    out.append("inline namespace HALVIX_HPP_NAMESPACE {")
    out.append("")
    out.append("/** The python-dbusmock template of the mock, as written beside this header. */")
    # Raw strings have a length limit in some compilers: chunks of 8 KiB.
    chunks = [template[i:i + 8000] for i in range(0, len(template), 8000)]
    out.append("inline constexpr char mock_template[] =")
    for chunk in chunks:
        out.append(f'    R"halvix_codegen({chunk})halvix_codegen"')
    out[-1] += ";"
    out.append("")
    out += doc_block([f"@brief Typed helpers on a mock of {iface.name}: one object of the mock.",
                      "Each helper is one control call; it returns once the mock did it, so "
                      "a signal it emitted is queued in the test's process by then."], "")
    out.append("class MockObject {")
    out.append(" public:")
    out.append("  /** The object at @p path of @p mock, or its main object for a null @p path.")
    out.append("   * @param mock the mock, borrowed")
    out.append("   * @param path an object path, or null */")
    out.append("  explicit MockObject (HalvixTestMock *mock, const char *path = nullptr) noexcept")
    out.append("      : mock_ (mock), path_ (path) {}")
    out.append("  /** @return the mock */")
    out.append("  HalvixTestMock *get () const noexcept { return mock_; }")
    out.append("  /** @return the object's path; null for the main object */")
    out.append("  const char *path () const noexcept { return path_; }")
    out.append("")
    for s in iface.signals:
        params = [declare(in_param(a.type), a.ident) for a in s.args] + ["GError **error = nullptr"]
        out += doc_block([f"Emits signal {s.name}{sig_of(s.args)}."] +
                         [f"@param {a.ident} {a.name} ({a.type.sig})" for a in s.args] +
                         ["@param error where to store a failure, or null",
                          "@return true once the mock emitted it"], "  ")
        out.append(f"  bool emit_{s.snake} ({', '.join(params)}) const")
        out.append("  {")
        values = ", ".join(a.ident for a in s.args)
        types = ", ".join(owned(a.type) for a in s.args)
        out.append(f"    return halvix::codegen::mock_emit<{types}> (mock_, path_, interface_name, "
                   f"signals::{s.ident}, error{', ' if values else ''}{values});")
        out.append("  }")
    for p in iface.properties:
        out += doc_block([f"Sets property {p.name} ({p.type.sig}) and emits PropertiesChanged "
                          "for it, whatever its access.",
                          "@param value the new value",
                          "@param error where to store a failure, or null",
                          "@return true once the mock changed it"], "  ")
        out.append(f"  bool set_{p.snake} ({declare(in_param(p.type), 'value')}, GError **error = nullptr) const")
        out.append("  {")
        out.append(f"    return halvix::codegen::mock_set<{owned(p.type)}> (mock_, path_, "
                   f"interface_name, properties::{p.ident}, value, error);")
        out.append("  }")
    out.append("")
    out.append(" private:")
    out.append("  HalvixTestMock *mock_;")
    out.append("  const char     *path_;")
    out.append("};")
    out.append("")
    out += doc_block([f"@brief A mock of {iface.name}, from the generated template: owns the "
                      "mock process and the template's file.",
                      f"Name {bus_name_of(iface, options)}, main object "
                      f"{path_of(iface, options)}."], "")
    out.append("class Mock : private halvix::codegen::MockFile, public MockObject {")
    out.append(" public:")
    out.append(f"  static constexpr const char *bus_name = {cstr(bus_name_of(iface, options))}; ///< the name it owns")
    out.append(f"  static constexpr const char *object_path = {cstr(path_of(iface, options))}; ///< its main object")
    out.append("")
    out.append("  /** A mock on @p bus, not started.")
    out.append("   * @param bus a private bus of the test kit")
    out.append("   * @param parameters_json initial property values ({\"Name\": value}), or null */")
    out.append("  explicit Mock (HalvixTestBus *bus, const char *parameters_json = nullptr)")
    out.append("      : MockFile (mock_template, bus, parameters_json), MockObject (MockFile::mock ())")
    out.append("  {")
    out.append("  }")
    out.append("  /** Starts the mock and waits, bounded, until it answers.")
    out.append("   * @param error where to store a failure, or null")
    out.append("   * @return true once it answers */")
    out.append("  bool start (GError **error = nullptr) { return MockFile::start (error); }")
    out.append("  /** @param path an object path of the mock")
    out.append("   * @return helpers on the object at @p path */")
    out.append("  MockObject object (const char *path) const noexcept { return MockObject (get (), path); }")
    out.append("};")
    out.append("")
    out.append("}  // namespace HALVIX_HPP_NAMESPACE")
    out.append(f"}}  // namespace {ns}")
    out.append("")
    out.append(f"#endif /* {guard} */")
    return "\n".join(out) + "\n"


def bus_name_of(iface, options):
    return options.mock_bus_name or iface.name


def path_of(iface, options):
    return options.mock_path or "/" + iface.name.replace(".", "/")


# ---- A translation unit that uses every member -------------------------------------------------------


def check_tu(interfaces, options, header_names):
    """Calls every generated member once with handlers of the right shape,
    so that a compiler instantiates all of it."""
    out = ["/* Generated by halvix-codegen: uses every generated member once. */",
           "// Deprecated members are used too, on purpose.",
           '#pragma GCC diagnostic ignored "-Wdeprecated-declarations"']
    out += [f'#include "{h}"' for h in header_names]
    out += ["", "#include <map>", "", "void halvix_codegen_check (halvix::DbusCore &plugin);",
            "void", "halvix_codegen_check (halvix::DbusCore &plugin)", "{"]
    for n, iface in enumerate(interfaces):
        ns = namespace_of(iface, options)
        v = f"p{n}"
        out.append(f"  const {ns}::Proxy {v} (plugin, {n});")
        out.append(f"  (void) {v}.watch (\"org.example.Service\", \"/\");")
        for m in iface.methods:
            args = [value_of(a.type) for a in m.ins()]
            r = reply_type(m.outs())
            if not m.no_reply:
                out.append(f"  (void) {v}.call_{m.snake}_sync ({', '.join(args)});")
            out.append(f"  (void) {v}.call_{m.snake}_async ({', '.join(args + [f'[] (halvix::Result<{r}>) {{}}'])});")
        for s in iface.signals:
            params = ", ".join(f"{borrowed(a.type)}" for a in s.args)
            out.append(f"  (void) {v}.on_{s.snake} ([] ({params}) {{}});")
        for p in iface.properties:
            if p.access != "write":
                out.append(f"  (void) {v}.get_{p.snake} ();")
                if p.emits in ("true", "invalidates"):
                    out.append(f"  (void) {v}.{p.route} ([] ({borrowed(p.type)}) {{}});")
            if p.access != "read":
                out.append(f"  (void) {v}.set_{p.snake} ({value_of(p.type)});")
    out.append("}")
    return "\n".join(out) + "\n"


def value_of(t):
    if t.kind in SCALARS:
        return "{}"
    if t.kind == "s":
        return '""'
    return f"{owned(t)}{{}}"


# ---- Main ----------------------------------------------------------------------------------------------


def parse_args(argv):
    p = argparse.ArgumentParser(prog="halvix-codegen", description=__doc__.split("\n")[0])
    p.add_argument("xml", nargs="+", metavar="XML", help="introspection XML files")
    p.add_argument("--output-directory", "-d", default=".", metavar="DIR",
                   help="where the files go (default: the current directory)")
    p.add_argument("--output", "-o", metavar="FILE",
                   help="the header's file, for input with exactly one interface")
    p.add_argument("--namespace", metavar="NS",
                   help="an outer C++ namespace (a or a::b) around each interface's own")
    p.add_argument("--interface-prefix", metavar="PREFIX", default="",
                   help="left out of the namespace made from an interface name (e.g. org.freedesktop.)")
    p.add_argument("--interface", action="append", metavar="NAME",
                   help="only this interface (repeatable); default: all")
    p.add_argument("--mock", action="store_true",
                   help="also write NAME-mock.py (python-dbusmock template) and NAME-mock.hpp")
    p.add_argument("--mock-bus-name", metavar="NAME", help="the mock's bus name (default: the interface's)")
    p.add_argument("--mock-path", metavar="PATH",
                   help="the mock's main object (default: the interface name as a path)")
    p.add_argument("--check-tu", metavar="FILE",
                   help="also write a C++ file that uses every generated member once")
    p.add_argument("--list-outputs", action="store_true",
                   help="print the files that would be written, one per line, and write nothing")
    p.add_argument("--version", action="version", version=f"halvix-codegen {VERSION}")
    options = p.parse_args(argv)
    if options.namespace is not None:
        parts = options.namespace.split("::")
        if not all(re.match(r"^[A-Za-z_][A-Za-z0-9_]*$", x) and escape(x) == x for x in parts):
            p.error(f"--namespace {options.namespace!r} is not a C++ namespace name")
    if options.mock_path is not None and not re.match(r"^/([A-Za-z0-9_]+(/[A-Za-z0-9_]+)*)?$",
                                                      options.mock_path):
        p.error(f"--mock-path {options.mock_path!r} is not an object path")
    if options.mock_bus_name is not None and not is_interface_name(
            options.mock_bus_name.replace("-", "_")):
        p.error(f"--mock-bus-name {options.mock_bus_name!r} is not a well-known bus name")
    return options


def plan(options):
    """(path, content) of every file to write; Refusal on bad input."""
    interfaces = []
    for path in options.xml:
        interfaces += load_interfaces(path)
    if options.interface:
        missing = set(options.interface) - {i.name for i in interfaces}
        if missing:
            raise Refusal(options.xml[0], 0, "no interface " + ", ".join(sorted(missing)))
        interfaces = [i for i in interfaces if i.name in options.interface]
    if options.output and len(interfaces) != 1:
        raise Refusal(options.xml[0], 0,
                      f"--output takes one interface; the input has {len(interfaces)} "
                      "(choose one with --interface)")
    files, names = [], []
    for iface in interfaces:
        header = options.output or os.path.join(options.output_directory, iface.name + ".hpp")
        base = header[:-4] if header.endswith(".hpp") else header
        files.append((header, proxy_header(iface, options)))
        names.append(os.path.basename(header))
        if options.mock:
            template = mock_template(iface, options)
            files.append((base + "-mock.py", template))
            files.append((base + "-mock.hpp",
                          mock_header(iface, options, os.path.basename(header), template)))
    if options.check_tu:
        files.append((options.check_tu, check_tu(interfaces, options, names)))
    return interfaces, files


def write_all(files):
    """Each file through a temporary one beside it, renamed over it: a
    build never sees half a file."""
    for path, content in files:
        directory = os.path.dirname(path) or "."
        os.makedirs(directory, exist_ok=True)
        fd, tmp = tempfile.mkstemp(dir=directory, prefix=".halvix-codegen-")
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(content)
        os.chmod(tmp, 0o644)
        os.replace(tmp, path)


def main(argv):
    options = parse_args(argv)
    try:
        interfaces, files = plan(options)
    except Refusal as e:
        print(f"halvix-codegen: {e}", file=sys.stderr)
        return 1
    if options.list_outputs:
        for path, _ in files:
            print(path)
        return 0
    for iface in interfaces:
        for line, text in iface.skipped:
            print(f"halvix-codegen: {iface.path}:{line}: note: skipped {text}", file=sys.stderr)
    try:
        write_all(files)
    except OSError as e:
        print(f"halvix-codegen: cannot write {e.filename}: {e.strerror}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

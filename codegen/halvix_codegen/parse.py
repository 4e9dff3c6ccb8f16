# halvix-codegen: reads introspection XML (expat, which gives the line of
# every element) into the model, refusing bad input with FILE:LINE: reason.
#
# SPDX-License-Identifier: LGPL-2.1-or-later
import re
import xml.parsers.expat

from .model import (C_NAME, DEPRECATED, DOCSTRING, EMITS_CHANGED, NO_REPLY, Arg, Interface,
                    Member, Refusal, parse_single)
from .cpp import mapped
from .names import is_argument_name, is_interface_name, is_member_name, is_wide_name, name_identifiers

# ---- XML, with line numbers ----------------------------------------------------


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


# ---- The model from the XML ----------------------------------------------------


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
        unmapped = [a for a in member.args if not mapped(a.type)] + (
            [member] if member.type is not None and not mapped(member.type) else [])
        if unmapped:
            iface.skipped.append((child.line, f"{child.tag} {member.name}: a type the layer "
                                              "does not map"))
            continue
        if child.tag == "property" and member.has("h"):
            iface.skipped.append((child.line, f"property {member.name}: property values carry "
                                              "no Unix file descriptors (h)"))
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
    if kind == "property":
        if not is_wide_name(name):
            raise Refusal(path, element.line, f"'{name}' is not a property name (letters, "
                                              "digits and '_', with '-' between letters or digits)")
    elif not is_member_name(name):
        raise Refusal(path, element.line, f"'{name}' is not a D-Bus member name (a {kind}'s "
                                          "name goes in the message as it is: letters, digits "
                                          "and '_', no leading digit)")
    notes = annotations(element, path)
    c_name = notes.get(C_NAME)
    if c_name is not None and not is_wide_name(c_name):
        raise Refusal(path, element.line, f"{kind} {name}: {C_NAME} '{c_name}' makes no C++ "
                                          "name (letters, digits and '_', with '-' between letters or digits)")
    member = Member(kind, name, element.line, doc_of(element, notes),
                    truthy(notes.get(DEPRECATED, "false")), c_name)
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
        if arg_name is not None and not is_argument_name(arg_name):
            raise Refusal(path, a.line, f"{kind} {name}: '{arg_name}' is not an argument name "
                                        "(letters, digits, '_' and '-')")
        arg = Arg(arg_name or f"arg{i}", t, direction, doc_of(a, annotations(a, path)))
        arg.line = a.line
        member.args.append(arg)
    if member.no_reply and member.outs():
        raise Refusal(path, element.line, f"method {name} has no reply (NoReply) but out arguments")
    return member


# halvix-codegen: which D-Bus names it takes, and the C++ names it makes
# of them, with their clashes resolved or refused.
#
# SPDX-License-Identifier: LGPL-2.1-or-later
import keyword
import re

from .model import C_NAME, Refusal

# ---- D-Bus names ---------------------------------------------------------------
#
# Interface, method and signal names travel in a message's header, where
# the bus takes only D-Bus names. Property names travel as strings in the
# body of Get, Set and PropertiesChanged, and argument names not at all:
# services name properties with hyphens ("num-enroll-stages"), and GDBus
# and its own generator take them, so letters, digits, '_' and '-' are
# taken there, a leading digit too.

ELEMENT_RE = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
WIDE_RE = re.compile(r"^[A-Za-z0-9_-]*[A-Za-z0-9][A-Za-z0-9_-]*$")


def is_interface_name(name):
    if not name or len(name) > 255:
        return False
    parts = name.split(".")
    return len(parts) >= 2 and all(ELEMENT_RE.match(p) for p in parts)


def is_member_name(name):
    """A method's or a signal's name: what the bus takes."""
    return bool(name) and len(name) <= 255 and bool(ELEMENT_RE.match(name))


def is_argument_name(name):
    """An argument's name, which the wire never carries and which makes
    only a parameter: letters, digits, '_' and '-', one letter or digit at
    least ("a--b" gives na_b as "a__b" does)."""
    return bool(name) and len(name) <= 255 and bool(WIDE_RE.match(name))


# A hyphen that would make a C++ name start or end with '_' or hold "__"
# (which C++ reserves): "-x", "x-", "a--b", "a-_b".
BAD_HYPHEN_RE = re.compile(r"^-|-$|[-_]-|-_")


def is_wide_name(name):
    """A property's name or an org.gtk.GDBus.C.Name: at
    least one letter or digit among letters, digits, '_' and '-', each
    hyphen between two letters or digits."""
    return (bool(name) and len(name) <= 255 and bool(WIDE_RE.match(name))
            and not BAD_HYPHEN_RE.search(name))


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
                           "halvix", "std", "handler", "error", "shape"}


def snake_case(name):
    """CamelCase to snake_case, as GLib's code generator users know it:
    an underscore before an upper-case letter that follows a lower-case
    letter or a digit, everything lower-case; existing underscores kept,
    a hyphen becomes one ("GetIPv4Config" -> "get_ipv4_config", "DBus" ->
    "dbus", "num-enroll-stages" -> "num_enroll_stages")."""
    out = []
    prev_lower = False
    for c in name.replace("-", "_"):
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
    underscore; a double underscore, a leading underscore before an
    upper-case letter (which C++ reserves) or a leading digit gets an 'n'
    in front."""
    if ident in RESERVED or keyword.iskeyword(ident):
        return ident + "_"
    if "__" in ident or re.match(r"^(_[A-Z]|[0-9])", ident):
        return "n" + ident.replace("__", "_")
    return ident


def identifier(name):
    return escape(snake_case(name))


def name_identifiers(iface):
    """C++ names of the members and arguments; clashes are resolved or
    refused."""
    for m in iface.members():
        m.snake = snake_case(m.c_name or m.name)
        m.ident = escape(m.snake)
    used = {}

    def claim(ident, member, what):
        other = used.get(ident)
        if other is not None and other is not member:
            raise Refusal(iface.path, member.line,
                          f"{member.kind} {member.name} and {other.kind} {other.name} both "
                          f"become '{ident}' in C++ (set {C_NAME} on one of them)")
        used[ident] = member

    for kinds, members in (("methods", iface.methods), ("signals", iface.signals),
                           ("properties", iface.properties)):
        seen = {}
        for m in members:
            if m.ident in seen:
                raise Refusal(iface.path, m.line,
                              f"{kinds} {seen[m.ident].name} and {m.name} both become "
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
            ident = identifier(a.name)
            while ident in taken:
                ident += "_"
            taken.add(ident)
            a.ident = ident



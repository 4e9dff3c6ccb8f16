#!/usr/bin/env python3
"""halvix-codegen as its users see it: what it refuses (FILE:LINE: reason,
nothing written), and the C++ names it makes from D-Bus names, including
those services write although the D-Bus naming rules do not take them.

    test-generator.py HALVIX_CODEGEN
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

CODEGEN = None


def run(*args, cwd=None):
    return subprocess.run([sys.executable, CODEGEN, *args], capture_output=True, text=True,
                          cwd=cwd)


def write(directory, name, text):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write(text)
    return path


GOOD = """<node>
  <interface name="org.example.Good">
    <method name="Ping"/>
  </interface>
</node>
"""

# (what, XML, line, reason): each file is refused with FILE:LINE: reason.
REFUSALS = [
    ("malformed XML", "<node>\n  <interface name='a.b'>\n</node>\n", 3, "not well-formed XML"),
    ("another root", "<interface name='a.b'/>\n", 1, "the root element is <interface>"),
    ("no interface", "<node>\n</node>\n", 1, "no <interface> element"),
    ("a bad interface name", "<node>\n <interface name='NoDots'/>\n</node>\n", 2,
     "'NoDots' is not a D-Bus interface name"),
    ("a bad member name", "<node><interface name='a.b'>\n <method name='Get-It'/>\n</interface></node>\n",
     2, "'Get-It' is not a D-Bus member name"),
    ("a dictionary with a container key",
     "<node><interface name='a.b'>\n <method name='M'>\n  <arg type='a{vs}' direction='in'/>\n"
     " </method>\n</interface></node>\n", 3, "method M: bad type 'a{vs}': a dictionary key must be a basic type"),
    ("a signature of two types",
     "<node><interface name='a.b'>\n <property name='P' type='ss' access='read'/>\n</interface></node>\n",
     2, "property P: bad type 'ss': 'ss' is not one complete type"),
    ("an unclosed structure",
     "<node><interface name='a.b'>\n <signal name='S'>\n  <arg type='(is'/>\n </signal>\n"
     "</interface></node>\n", 3, "signal S: bad type '(is': a structure is not closed"),
    ("a property without access",
     "<node><interface name='a.b'>\n <property name='P' type='s'/>\n</interface></node>\n", 2,
     "property P needs an access (read, write or readwrite)"),
    ("a signal argument going in",
     "<node><interface name='a.b'>\n <signal name='S'>\n  <arg type='s' direction='in'/>\n"
     " </signal>\n</interface></node>\n", 3, "signal S: a signal's arguments have direction out"),
    ("a method described twice",
     "<node><interface name='a.b'>\n <method name='M'/>\n <method name='M'/>\n</interface></node>\n",
     3, "method M is described twice (first on line 2)"),
    ("two names that meet in C++",
     "<node><interface name='a.b'>\n <signal name='FooBar'/>\n <signal name='Foo_bar'/>\n"
     "</interface></node>\n", 3, "signals FooBar and Foo_bar both become 'foo_bar' in C++"),
    ("a hyphen and an underscore that meet in C++",
     "<node><interface name='a.b'>\n <property name='foo-bar' type='s' access='read'/>\n"
     " <property name='foo_bar' type='s' access='read'/>\n</interface></node>\n", 3,
     "properties foo-bar and foo_bar both become 'foo_bar' in C++ (set org.gtk.GDBus.C.Name"),
    ("names that differ only in case",
     "<node><interface name='a.b'>\n <property name='Mode' type='s' access='read'/>\n"
     " <property name='mode' type='u' access='read'/>\n</interface></node>\n", 3,
     "properties Mode and mode both become 'mode' in C++ (set org.gtk.GDBus.C.Name"),
    ("a hyphenated signal, which the bus refuses",
     "<node><interface name='a.b'>\n <signal name='finger-added'/>\n</interface></node>\n", 2,
     "'finger-added' is not a D-Bus member name"),
    ("a method name with a leading digit",
     "<node><interface name='a.b'>\n <method name='3d'/>\n</interface></node>\n", 2,
     "'3d' is not a D-Bus member name"),
    ("an empty property name",
     "<node><interface name='a.b'>\n <property name='' type='s' access='read'/>\n"
     "</interface></node>\n", 2, "'' is not a property name"),
    ("a property name with a dot",
     "<node><interface name='a.b'>\n <property name='a.b' type='s' access='read'/>\n"
     "</interface></node>\n", 2, "'a.b' is not a property name"),
    ("a property of hyphens only",
     "<node><interface name='a.b'>\n <property name='--' type='s' access='read'/>\n"
     "</interface></node>\n", 2, "'--' is not a property name"),
    ("a hyphen that would make a C++ name start with '_'",
     "<node><interface name='a.b'>\n <property name='-x' type='s' access='read'/>\n"
     "</interface></node>\n", 2, "'-x' is not a property name"),
    ("two hyphens that would make '__', which C++ reserves",
     "<node><interface name='a.b'>\n <property name='a--b' type='s' access='read'/>\n"
     "</interface></node>\n", 2, "'a--b' is not a property name"),
    ("an argument name with a space",
     "<node><interface name='a.b'>\n <method name='M'>\n  <arg name='a b' type='s'/>\n"
     " </method>\n</interface></node>\n", 3, "method M: 'a b' is not an argument name"),
]


class Refusals(unittest.TestCase):
    def test_bad_input_is_refused_with_file_line_and_reason_and_nothing_is_written(self):
        for what, text, line, reason in REFUSALS:
            with self.subTest(what), tempfile.TemporaryDirectory() as tmp:
                good = write(tmp, "good.xml", GOOD)
                bad = write(tmp, "bad.xml", text)
                out = os.path.join(tmp, "out")
                # A good file first: its header must not be written either.
                result = run("--mock", "-d", out, good, bad)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(f"{bad}:{line}: {reason}", result.stderr)
                self.assertFalse(os.path.exists(out), os.listdir(tmp))

    def test_output_for_several_interfaces_is_refused(self):
        with tempfile.TemporaryDirectory() as tmp:
            xml = write(tmp, "two.xml", "<node><interface name='a.b'/><interface name='a.c'/></node>")
            result = run("-o", os.path.join(tmp, "x.hpp"), xml)
            self.assertEqual(result.returncode, 1)
            self.assertIn("--output takes one interface; the input has 2", result.stderr)
            self.assertEqual(os.listdir(tmp), ["two.xml"])


NAMES = """<node>
  <interface name="org.example.NameShapes">
    <method name="GetIPv4Config"/>
    <method name="ListDBusNames"/>
    <method name="Delete">
      <arg name="class" type="s" direction="in"/>
      <arg name="userName" type="s" direction="in"/>
    </method>
    <method name="Old">
      <annotation name="org.gtk.GDBus.C.Name" value="LegacyCall"/>
    </method>
    <method name="TakeFd">
      <arg name="fd" type="h" direction="in"/>
      <arg name="fds" type="a{sh}" direction="out"/>
    </method>
    <signal name="FdsPassed"><arg name="fds" type="ah"/></signal>
    <property name="Log" type="(sh)" access="read"/>
    <method name="Enroll">
      <arg name="finger-name" type="s" direction="in"/>
      <arg name="3d" type="u" direction="in"/>
      <arg name="shape" type="s" direction="in"/>
    </method>
    <signal name="StateChanged"><arg name="state" type="u"/></signal>
    <property name="State" type="u" access="read"/>
    <property name="num-enroll-stages" type="i" access="read"/>
    <property name="2fa-required" type="b" access="read"/>
    <property name="class" type="s" access="read"/>
    <property name="Power-Saver-Enabled" type="b" access="read"/>
  </interface>
</node>
"""


class Names(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        xml = write(cls.tmp.name, "names.xml", NAMES)
        cls.result = run("--mock", "--interface-prefix", "org.", "--namespace", "acme", "-d",
                         cls.tmp.name, xml)
        with open(os.path.join(cls.tmp.name, "org.example.NameShapes.hpp")) as f:
            cls.header = f.read()
        with open(os.path.join(cls.tmp.name, "org.example.NameShapes-mock.py")) as f:
            cls.template = f.read()
        with open(os.path.join(cls.tmp.name, "org.example.NameShapes-mock.hpp")) as f:
            cls.mock_header = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def declares(self, pattern):
        self.assertRegex(self.header, pattern)

    def test_camel_case_becomes_snake_case(self):
        self.declares(r"call_get_ipv4_config_sync \(\) const")
        self.declares(r"call_list_dbus_names_sync \(\) const")
        self.declares(r"std::string_view user_name\)")

    def test_reserved_words_are_escaped_where_they_stand_alone(self):
        self.declares(r'inline constexpr char delete_\[\] = "Delete";')
        self.declares(r"call_delete_sync \(std::string_view class_, ")

    def test_c_name_annotation_names_the_member(self):
        self.declares(r"call_legacy_call_sync \(\) const")
        self.declares(r'legacy_call\[\] = "Old";')

    def test_a_property_route_gives_way_to_a_signal_of_its_name(self):
        self.declares(r"on_state_changed \(const F &handler\)")
        self.declares(r"on_state_property_changed \(const F &handler\)")

    def test_names_as_services_write_them_keep_their_wire_name(self):
        # (wire name, C++ names it must make) through one generated header.
        cases = [
            ("num-enroll-stages", [r'num_enroll_stages\[\] = "num-enroll-stages";',
                                   r"get_num_enroll_stages \(\) const",
                                   r"on_num_enroll_stages_changed \("]),
            ("2fa-required", [r'n2fa_required\[\] = "2fa-required";', r"get_2fa_required \("]),
            ("class", [r'class_\[\] = "class";', r"get_class \("]),
            ("Power-Saver-Enabled", [r'power_saver_enabled\[\] = "Power-Saver-Enabled";']),
            ("finger-name", [r"std::string_view finger_name, "]),
            ("3d", [r"std::uint32_t n3d, "]),
            ("shape", [r"std::string_view shape_\)"]),
        ]
        for wire, patterns in cases:
            with self.subTest(wire):
                for pattern in patterns:
                    self.declares(pattern)
        self.assertIn("'num-enroll-stages': ('i', ", self.template)

    def test_namespace_options(self):
        self.declares(r"namespace acme::example::name_shapes \{")

    def test_descriptors_are_generated_where_values_can_carry_them(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        # Calls and routes take UnixFd; the mock's default reply is open.
        self.declares(r"halvix::Result<std::map<std::string, halvix::UnixFd>> "
                      r"call_take_fd_sync \(const halvix::UnixFd &fd\) const")
        self.declares(r"on_fds_passed \(const F &handler\)")
        self.assertIn("dbus.Dictionary({}, signature='sh')", self.template)
        self.assertIn("mock.halvix_null_fd = _null_fd", self.template)
        # A property value carries no descriptor: skipped everywhere.
        self.assertRegex(self.result.stderr, r"names\.xml:\d+: note: skipped property Log: "
                                             r"property values carry no Unix file descriptors \(h\)")
        self.assertNotIn("get_log", self.header)
        self.assertNotIn("'Log'", self.template)
        self.assertNotIn('name="Log"', self.template)
        # The test kit emits no descriptors: the signal has a route, and no emit helper.
        self.assertRegex(self.result.stderr, r"names\.xml:\d+: note: skipped the mock's "
                                             r"emit_fds_passed: the test kit emits no Unix file")
        self.assertNotIn("emit_fds_passed", self.mock_header)
        self.assertIn("emit_state_changed", self.mock_header)


if __name__ == "__main__":
    CODEGEN = sys.argv.pop(1)
    unittest.main(verbosity=2)

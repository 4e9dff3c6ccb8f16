# halvix-codegen's modules, imported by the halvix-codegen script (found
# beside it in the source tree, in the data directory once installed).
#
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Typed C++ headers and python-dbusmock mocks from introspection XML.

model         interfaces, members, arguments, D-Bus types; Refusal
parse         the XML into the model, refusing bad input with FILE:LINE
names         which names the wire takes, and the C++ names made of them
cpp           C++ types and text that every emitter writes
proxy_header  NAME.hpp: the interface's names and a typed view of DbusCore
mock_script   NAME-mock.py: a python-dbusmock template serving the interface
mock_header   NAME-mock.hpp: typed emit and set helpers on that mock
check_tu      a translation unit that uses every generated member once
"""

# halvix-codegen: the mock header, NAME-mock.hpp: the mock script as a
# string, and typed emit and set helpers over <halvix-testkit.h>.
#
# SPDX-License-Identifier: LGPL-2.1-or-later
from .cpp import banner, cstr, declare, doc_block, guard_of, in_param, namespace_of, owned, sig_of

def mock_header(iface, options, proxy_name, template):
    ns = namespace_of(iface, options)
    guard = guard_of(iface, "_MOCK_HPP")
    out = banner(iface, options, "a python-dbusmock mock for tests, on <halvix-testkit.h>.")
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
        if s.has("h"):
            # mock_emit copies the values into a tuple, and the kit's
            # emit sends no descriptors: such a signal has no helper.
            iface.mock_skipped.append((s.line, f"the mock's emit_{s.snake}: the test kit emits "
                                               "no Unix file descriptors (h)"))
            continue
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


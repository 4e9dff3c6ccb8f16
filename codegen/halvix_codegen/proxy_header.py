# halvix-codegen: the proxy header, NAME.hpp: the interface's names and a
# typed view of halvix::DbusCore.
#
# SPDX-License-Identifier: LGPL-2.1-or-later
from .cpp import (banner, borrowed, cstr, declare, deprecated_attr, doc_block, doc_escape,
                  doc_text, guard_of, in_param, namespace_of, needs_map, owned, reply_type, sig_of)
from .model import PROPERTIES_IFACE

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
        call_args = ", ".join(["target ()", f"methods::{m.ident}"] + names)
        out.append(f"    return halvix::codegen::{helper}<{targs}> ({call_args});")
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
    out.append("    static_assert (shape != halvix::codegen::kMismatch,")
    out.append(f"                   {cstr(f'halvix: the handler of {m.name} takes a halvix::Result<{r}>')});")
    call_args = ", ".join(["target ()", f"methods::{m.ident}", "std::forward<F> (handler)"] + names)
    kind = "true" if single_struct else "false"
    out.append(f"    return halvix::codegen::call_async<shape, {r}, {kind}> ({call_args});")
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
    out.append(f"    return halvix::codegen::route_signal<shape> (target (), signals::{s.ident}, handler);")
    out.append("  }")
    out.append("")


def write_property(p, out):
    t = p.type
    T = owned(t)
    attr = deprecated_attr(p)
    doc = doc_text(p.doc) if p.doc else None
    if p.access in ("read", "readwrite"):
        out += doc_block([f"Reads property {p.name} ({t.sig}, {p.access}) with Get; blocks until "
                          "the reply. Bound to an object (on_object()), from the cache of the "
                          "object's tree when it has the value.", doc,
                          "@return the value, or the error"], "  ")
        out.append(f"  {LAZY}{attr}halvix::Result<{T}> get_{p.snake} () const")
        out.append("  {")
        out.append(f"    return halvix::codegen::get_property<{T}> (target (), interface_name, "
                   f"properties::{p.ident});")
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
            out.append(f"    return halvix::codegen::route_property<shape> (target (), "
                       f"properties::{p.ident}, handler);")
            out.append("  }")
    if p.access in ("write", "readwrite"):
        out += doc_block([f"Writes property {p.name} ({t.sig}, {p.access}) with Set; blocks "
                          "until the reply.", None if p.access == "readwrite" else doc,
                          "@param value the new value", "@return success, or the error"], "  ")
        out.append(f"  {LAZY}{attr}halvix::Result<void> set_{p.snake} ({declare(in_param(t), 'value')}) const")
        out.append("  {")
        out.append(f"    return halvix::codegen::set_property (target (), interface_name, "
                   f"properties::{p.ident}, value);")
        out.append("  }")
    out.append("")


def proxy_header(iface, options):
    ns = namespace_of(iface, options)
    guard = guard_of(iface, "_HPP")
    out = banner(iface, options, "typed access for <halvix.hpp>.")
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
    lines.append(f"Made with the constructor, it uses the id's method interface, which watch() "
                 f"sets to {iface.name}. Made with on_object(), it uses {iface.name} of the id's "
                 "object whatever the method interface (halvix::ObjectInterface): for the "
                 "objects of a halvix::ObjectTree that follows every interface, of more than one "
                 "kind. Calls then pass no file descriptors.")
    if iface.deprecated:
        lines.append("@deprecated The interface is deprecated.")
    out += doc_block(lines, "")
    out.append("class Proxy {")
    out.append(" public:")
    out.append("  /** A view of id @p id of @p plugin.")
    out.append("   * @param plugin the plugin")
    out.append("   * @param id the id of the object path */")
    out.append("  constexpr Proxy (halvix::DbusCore &plugin, int id) noexcept : plugin_ (&plugin), id_ (id) {}")
    out.append(f"  /** A view of {iface.name} on the object of id @p id of @p plugin, whatever the")
    out.append("   * id's method interface: calls go to this interface at the name's owner, property")
    out.append("   * reads come from the cache of the object's tree when it has them, and routes are")
    out.append("   * held by the library and end with the object (see halvix::ObjectInterface).")
    out.append("   * @param plugin the plugin")
    out.append("   * @param id the id of the object")
    out.append("   * @return the view */")
    out.append("  static constexpr Proxy on_object (halvix::DbusCore &plugin, int id) noexcept")
    out.append("  {")
    out.append("    return Proxy (plugin, id, interface_name);")
    out.append("  }")
    out.append("  /** on_object() of a followed object, as a tree's handler sees it.")
    out.append("   * @param object the object")
    out.append("   * @return the view */")
    out.append("  static Proxy on_object (const halvix::TreeObject &object) noexcept")
    out.append("  {")
    out.append("    return Proxy (*object.plugin, object.id, interface_name);")
    out.append("  }")
    out.append("  /** @return the plugin */")
    out.append("  halvix::DbusCore &plugin () const noexcept { return *plugin_; }")
    out.append("  /** @return the id */")
    out.append("  constexpr int id () const noexcept { return id_; }")
    out.append("  /** @return whether the view is bound to the object's interface (on_object()) */")
    out.append("  constexpr bool bound_to_object () const noexcept { return bound_ != nullptr; }")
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
    out.append("  constexpr Proxy (halvix::DbusCore &plugin, int id, const char *bound) noexcept")
    out.append("      : plugin_ (&plugin), id_ (id), bound_ (bound) {}")
    out.append("  constexpr halvix::codegen::Target target () const noexcept { return {plugin_, id_, bound_}; }")
    out.append("")
    out.append("  halvix::DbusCore *plugin_;")
    out.append("  int               id_;")
    out.append("  const char       *bound_ = nullptr;  /* null: the method interface */")
    out.append("};")
    out.append("")
    out.append("}  // namespace HALVIX_HPP_NAMESPACE")
    out.append(f"}}  // namespace {ns}")
    out.append("")
    out.append(f"#endif /* {guard} */")
    return "\n".join(out) + "\n"


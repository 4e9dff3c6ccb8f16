/* libhalvix — what the headers of halvix-codegen call, over halvix.hpp.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */

/**
 * @file codegen.hpp
 * @brief The few generic pieces that headers written by halvix-codegen
 * call: shape checks of handlers against an XML signature, and the calls
 * those headers make beside the plain ones of halvix::DbusCore.
 *
 * A generated header includes this one; a plugin has no need to. Like
 * halvix.hpp it is header-only, throws nothing, needs no RTTI and lives
 * in the versioned inline namespace.
 */
#ifndef HALVIX_CODEGEN_HPP
#define HALVIX_CODEGEN_HPP

#include <halvix.hpp>

#include <tuple>
#include <type_traits>
#include <utility>

namespace halvix {
inline namespace HALVIX_HPP_NAMESPACE {
/** @brief What generated headers call. */
namespace codegen {

/** How a handler compares with the D-Bus signature it is meant for. */
enum Shape : int {
  kMatches = 0,      ///< its parameters have exactly the signature's types
  kLayerReports = 1, ///< a misuse the layer's own check names (auto parameters, no D-Bus type, ...)
  kMismatch = 2,     ///< well-formed, but of other D-Bus types: the generated code says so
};

/// @cond HALVIX_INTERNAL
namespace internal {
constexpr bool
same (const char *a, const char *b) noexcept
{
  while (*a != '\0' && *a == *b)
    {
      a++;
      b++;
    }
  return *a == *b;
}
template <class F> using args_t = typename ::halvix::detail::fixed_call<F>::args;

/* The structure of a reply of one structure. One Result is made in one
 * place, whichever the outcome: g++ 12 sees a moved-from union member as
 * maybe uninitialized when each branch makes its own. */
template <class R>
Result<R>
unwrap_struct (Result<std::tuple<R>> &&reply)
{
  if (!reply)
    return reply.take_error ();
  return std::get<0> (std::move (*reply));
}
}  // namespace internal
/// @endcond

/**
 * The shape of a signal handler for signature @p sig ("(sss)").
 * @param sig the signal's arguments, in parentheses
 * @return a Shape
 */
template <class F>
constexpr int
signal_shape (const char *sig) noexcept
{
  if constexpr (!::halvix::detail::fixed_call<F>::value)
    return kLayerReports;
  else if constexpr (!::halvix::detail::params_ok<internal::args_t<F>>::mapped)
    return kLayerReports;
  else
    return internal::same (::halvix::detail::tuple_forms<internal::args_t<F>>::sig::str, sig)
               ? kMatches
               : kMismatch;
}

/**
 * The shape of a property handler for a property of type @p sig.
 * @param sig the property's type
 * @return a Shape
 */
template <class F>
constexpr int
property_shape (const char *sig) noexcept
{
  if constexpr (!::halvix::detail::fixed_call<F>::value)
    return kLayerReports;
  else if constexpr (std::tuple_size_v<internal::args_t<F>> != 1)
    return kLayerReports;
  else
    {
      using A = ::halvix::detail::bare_t<std::tuple_element_t<0, internal::args_t<F>>>;
      if constexpr (!::halvix::detail::is_mapped<A>::value)
        return kLayerReports;
      else
        return internal::same (Traits<A>::sig::str, sig) ? kMatches : kMismatch;
    }
}

/**
 * The shape of an asynchronous call's handler, which must take a
 * halvix::Result<R>.
 * @return a Shape
 */
template <class F, class R>
constexpr int
async_shape () noexcept
{
  using H = std::decay_t<F>;
  if constexpr (!::halvix::detail::fixed_call<H>::value)
    return kLayerReports;
  else if constexpr (!::halvix::detail::result_of_handler<internal::args_t<H>>::ok)
    return kLayerReports;
  else
    return std::is_same_v<typename ::halvix::detail::result_of_handler<internal::args_t<H>>::type, R>
               ? kMatches
               : kMismatch;
}

/**
 * DbusCore::on_signal(), unless the generated check refused the handler.
 * @param plugin the plugin
 * @param id the id of the object path
 * @param name the signal's name
 * @param handler the handler
 * @return as for on_signal()
 */
template <int S, class F>
Result<void>
route_signal (DbusCore &plugin, int id, const char *name, const F &handler) noexcept
{
  if constexpr (S == kMismatch)
    return Error ();
  else
    return plugin.on_signal (id, name, handler);
}

/**
 * DbusCore::on_property_changed(), unless the generated check refused the
 * handler.
 * @param plugin the plugin
 * @param id the id of the object path
 * @param name the property's name
 * @param handler the handler
 * @return as for on_property_changed()
 */
template <int S, class F>
Result<void>
route_property (DbusCore &plugin, int id, const char *name, const F &handler) noexcept
{
  if constexpr (S == kMismatch)
    return Error ();
  else
    return plugin.on_property_changed (id, name, handler);
}

/**
 * DbusCore::call_sync() for a method whose one out argument is a
 * structure: the layer reads a std::tuple of several types as several out
 * arguments, so the structure is asked for inside a tuple of one.
 * @param plugin the plugin
 * @param id the id of the object path
 * @param method the method's name
 * @param args the arguments
 * @return the structure, or the error
 */
template <class R, class... A>
Result<R>
call_sync_struct (DbusCore &plugin, int id, const char *method, const A &...args)
{
  return internal::unwrap_struct (plugin.call_sync<std::tuple<R>> (id, method, args...));
}

/**
 * DbusCore::call_async() with the handler after the arguments; for a
 * method whose one out argument is a structure (@p Struct), the handler
 * is wrapped as for call_sync_struct().
 * @param plugin the plugin
 * @param id the id of the object path
 * @param method the method's name
 * @param handler the handler, taking a Result<R>
 * @param args the arguments
 * @return as for call_async()
 */
template <int S, class R, bool Struct, class F, class... A>
Result<CallHandle>
call_async (DbusCore &plugin, int id, const char *method, F &&handler, const A &...args)
{
  if constexpr (S == kMismatch)
    return Error ();
  else if constexpr (Struct && S == kMatches)
    return plugin.call_async (
        id, method, args...,
        [h = std::decay_t<F> (std::forward<F> (handler))] (Result<std::tuple<R>> reply) mutable {
          h (internal::unwrap_struct (std::move (reply)));
        });
  else
    return plugin.call_async (id, method, args..., std::forward<F> (handler));
}

/**
 * DbusCore::set_property(), which generated setters call.
 * @param plugin the plugin
 * @param id the id of the object path
 * @param interface_name the property's interface
 * @param name the property's name
 * @param value the new value
 * @return as for DbusCore::set_property()
 */
template <class T>
Result<void>
set_property (DbusCore &plugin, int id, const char *interface_name, const char *name,
              const T &value)
{
  return plugin.set_property (id, interface_name, name, value);
}

/* ---- Proxies bound to an interface of an object ------------------------------------ */

/**
 * @brief Where a generated proxy's members go: the plugin's method
 * interface on an id (@ref interface_name null: the calls of
 * halvix::DbusCore), or one interface of the id's object, whichever the
 * method interface (halvix::ObjectInterface: calls on that interface,
 * property reads from a followed object's cache, routes held by the
 * library and ended with the object).
 */
struct Target {
  DbusCore   *plugin;         ///< the plugin
  int         id;             ///< the id
  const char *interface_name; ///< the bound interface; null for the method interface

  /** @return the view of the bound interface */
  ObjectInterface object () const noexcept { return ObjectInterface (*plugin, id, interface_name); }
};

/// @cond HALVIX_INTERNAL
namespace internal {
inline Error
no_fds (const char *method)
{
  return Error::format (G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED,
                        "%s passes file descriptors, which a proxy bound to an object's "
                        "interface cannot: call it on the plugin's method interface",
                        method);
}
}  // namespace internal
/// @endcond

/**
 * A blocking call of @p method on @p target: DbusCore::call_sync(), or
 * ObjectInterface::call() on a bound interface (which passes no file
 * descriptors: G_IO_ERROR_NOT_SUPPORTED for a method that does).
 * @param target where the call goes
 * @param method the method's name
 * @param args the arguments
 * @return the reply, or the error
 */
template <class... R, class... A>
Result<typename ::halvix::detail::ret<R...>::type>
call_sync (const Target &target, const char *method, const A &...args)
{
  using Ret = typename ::halvix::detail::ret<R...>::type;
  if (target.interface_name == nullptr)
    return target.plugin->call_sync<R...> (target.id, method, args...);
  if constexpr (::halvix::detail::passes_fds<Ret, A...>)
    return internal::no_fds (method);
  else
    return target.object ().call<R...> (method, args...);
}

/**
 * call_sync() for a method whose one out argument is a structure.
 * @param target where the call goes
 * @param method the method's name
 * @param args the arguments
 * @return the structure, or the error
 */
template <class R, class... A>
Result<R>
call_sync_struct (const Target &target, const char *method, const A &...args)
{
  return internal::unwrap_struct (call_sync<std::tuple<R>> (target, method, args...));
}

/**
 * call_async() on @p target: DbusCore::call_async(), or
 * ObjectInterface::call_async() on a bound interface.
 * @param target where the call goes
 * @param method the method's name
 * @param handler the handler, taking a Result<R>
 * @param args the arguments
 * @return as for DbusCore::call_async()
 */
template <int S, class R, bool Struct, class F, class... A>
Result<CallHandle>
call_async (const Target &target, const char *method, F &&handler, const A &...args)
{
  if constexpr (S == kMismatch)
    return Error ();
  else if (target.interface_name == nullptr)
    return call_async<S, R, Struct> (*target.plugin, target.id, method, std::forward<F> (handler),
                                     args...);
  else if constexpr (::halvix::detail::passes_fds<R, A...>)
    return internal::no_fds (method);
  else if constexpr (Struct && S == kMatches)
    return target.object ().call_async (
        method, args...,
        [h = std::decay_t<F> (std::forward<F> (handler))] (Result<std::tuple<R>> reply) mutable {
          h (internal::unwrap_struct (std::move (reply)));
        });
  else
    return target.object ().call_async (method, args..., std::forward<F> (handler));
}

/**
 * A signal route on @p target: DbusCore::on_signal(), or
 * ObjectInterface::on_signal() on a bound interface.
 * @param target where the route goes
 * @param name the signal's name
 * @param handler the handler
 * @return as for on_signal()
 */
template <int S, class F>
Result<void>
route_signal (const Target &target, const char *name, const F &handler) noexcept
{
  if constexpr (S == kMismatch)
    return Error ();
  else if (target.interface_name == nullptr)
    return target.plugin->on_signal (target.id, name, handler);
  else
    return target.object ().on_signal (name, handler);
}

/**
 * A property route on @p target: DbusCore::on_property_changed(), or
 * ObjectInterface::on_property_changed() on a bound interface (an object
 * of a tree that keeps properties).
 * @param target where the route goes
 * @param name the property's name
 * @param handler the handler
 * @return as for on_property_changed()
 */
template <int S, class F>
Result<void>
route_property (const Target &target, const char *name, const F &handler) noexcept
{
  if constexpr (S == kMismatch)
    return Error ();
  else if (target.interface_name == nullptr)
    return target.plugin->on_property_changed (target.id, name, handler);
  else
    return target.object ().on_property_changed (name, handler);
}

/**
 * A property read on @p target: DbusCore::get_property(), or on a bound
 * interface ObjectInterface::get(): the followed object's cache when it
 * has the value, else Get.
 * @param target where the read goes
 * @param interface_name the property's interface
 * @param name the property's name
 * @return the value, or the error
 */
template <class T>
Result<T>
get_property (const Target &target, const char *interface_name, const char *name)
{
  if (target.interface_name == nullptr)
    return target.plugin->get_property<T> (target.id, interface_name, name);
  return target.object ().get<T> (name);
}

/**
 * A property write on @p target: DbusCore::set_property(), or on a bound
 * interface ObjectInterface::set().
 * @param target where the write goes
 * @param interface_name the property's interface
 * @param name the property's name
 * @param value the new value
 * @return success, or the error
 */
template <class T>
Result<void>
set_property (const Target &target, const char *interface_name, const char *name,
              const T &value)
{
  if (target.interface_name == nullptr)
    return target.plugin->set_property (target.id, interface_name, name, value);
  return target.object ().set (name, value);
}

}  // namespace codegen
}  // namespace HALVIX_HPP_NAMESPACE
}  // namespace halvix

#endif /* HALVIX_CODEGEN_HPP */

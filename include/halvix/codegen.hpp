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

}  // namespace codegen
}  // namespace HALVIX_HPP_NAMESPACE
}  // namespace halvix

#endif /* HALVIX_CODEGEN_HPP */
